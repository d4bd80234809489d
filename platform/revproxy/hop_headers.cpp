#include "platform/revproxy/hop_headers.hpp"

#include <vector>

namespace platform::revproxy {

namespace {

bool isTrimmed(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void RemoveHopHeaders(http::Header& header) {
  // Collect first: deleting while reading the Connection values would leave
  // the views dangling.
  std::vector<std::string> listed;
  for (const auto& f : header) {
    if (!http::EqualFold(f.name, "Connection")) continue;
    std::string_view rest = f.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view name = trim(rest.substr(0, comma));
      if (!name.empty()) listed.emplace_back(name);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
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

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace platform::revproxy
