#include "platform/revproxy/hop_headers.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "platform/text/comma_list.hpp"

namespace platform::revproxy {

namespace {

// A request or answer seldom lists more names in Connection than this, or
// has more fields: past either, the general removal below runs instead.
constexpr std::size_t kListedNames = 16;
constexpr std::size_t kMarkedFields = 64;

bool isHopName(std::string_view name) {
  switch (name.size()) {
    case 2:
      return http::EqualFold(name, "Te");
    case 7:
      return http::EqualFold(name, "Trailer") || http::EqualFold(name, "Upgrade");
    case 10:
      return http::EqualFold(name, "Connection") || http::EqualFold(name, "Keep-Alive");
    case 16:
      return http::EqualFold(name, "Proxy-Connection");
    case 17:
      return http::EqualFold(name, "Transfer-Encoding");
    case 18:
      return http::EqualFold(name, "Proxy-Authenticate");
    case 19:
      return http::EqualFold(name, "Proxy-Authorization");
    default:
      return false;
  }
}

// Works for any count of fields and names, one deletion after another.
void removeOneByOne(http::Header& header) {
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

}  // namespace

void RemoveHopHeaders(http::Header& header) {
  // Every field to go is marked first, while the listed names (views into
  // the Connection values) are still in place, then the rest close up in
  // one pass.
  auto& fields = header.Fields();
  if (fields.size() > kMarkedFields) return removeOneByOne(header);
  std::array<std::string_view, kListedNames> listed;
  std::size_t listedCount = 0;
  bool overflow = false;
  std::uint64_t drop = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const http::Field& f = fields[i];
    if (!isHopName(f.name)) continue;
    drop |= std::uint64_t{1} << i;
    if (!http::EqualFold(f.name, "Connection")) continue;
    text::ForEachListItem(
        f.value, text::EmptyItems::kSkip,
        [&](std::string_view name) {
          if (listedCount == kListedNames)
            overflow = true;
          else
            listed[listedCount++] = name;
        },
        text::ItemSpace::kOwsAndLineEnds);
  }
  if (drop == 0) return;
  if (overflow) return removeOneByOne(header);
  if (listedCount > 0) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      for (std::size_t k = 0; k < listedCount; ++k) {
        if (http::EqualFold(fields[i].name, listed[k])) {
          drop |= std::uint64_t{1} << i;
          break;
        }
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (drop & (std::uint64_t{1} << i)) continue;
    if (kept != i) fields[kept] = std::move(fields[i]);
    ++kept;
  }
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(kept), fields.end());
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
