#include "platform/revproxy/hop_headers.hpp"

#include <algorithm>
#include <string>

#include "platform/text/comma_list.hpp"

namespace platform::revproxy {

void RemoveHopHeaders(http::Header& header) {
  // Each Connection value is taken out of the map before the names it lists
  // are deleted, so those names stay valid while the fields move (and the
  // value's buffer moves with it: no copy).
  auto& fields = header.Fields();
  std::string listed;
  while (true) {
    auto connection = std::find_if(fields.begin(), fields.end(), [](const http::Field& f) {
      return http::EqualFold(f.name, "Connection");
    });
    if (connection == fields.end()) break;
    listed = std::move(connection->value);
    fields.erase(connection);
    text::ForEachListItem(
        listed, text::EmptyItems::kSkip,
        [&](std::string_view name) {
          // Deleting these here would drop a later Connection field unread.
          if (!http::EqualFold(name, "Connection")) header.Del(name);
        },
        text::ItemSpace::kOwsAndLineEnds);
  }
  for (auto name : kHopHeaders) header.Del(name);
}

std::string UpgradeType(const http::Header& header) {
  if (!http::HasToken(header, "Connection", "Upgrade")) return {};
  const std::string* value = header.Get("Upgrade");
  return value ? *value : std::string();
}

bool PrintableAscii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

}  // namespace platform::revproxy
