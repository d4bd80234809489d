#include "platform/revproxy/hop_headers.hpp"

#include <vector>

#include "platform/text/comma_list.hpp"

namespace platform::revproxy {

void RemoveHopHeaders(http::Header& header) {
  // Collect first: deleting while reading the Connection values would leave
  // the views dangling.
  std::vector<std::string> listed;
  for (const auto& f : header) {
    if (!http::EqualFold(f.name, "Connection")) continue;
    text::ForEachListItem(
        f.value, text::EmptyItems::kSkip, [&](std::string_view name) { listed.emplace_back(name); },
        text::ItemSpace::kOwsAndLineEnds);
  }
  for (const auto& name : listed) header.Del(name);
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
