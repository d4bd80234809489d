/*
 * Quotes a text in one pass, trying a named escape first, then \xNN, then the byte as it is.
 */
#include "platform/text/quote.hpp"

namespace platform::text {

namespace {

// The named escape of c, or null when c has none or names are not wanted.
const char* namedEscape(unsigned char c, ControlEscape escape) {
  // These two are escaped in both modes, because a bare one would blur where the quoted text ends.
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (escape != ControlEscape::kNamed) return nullptr;
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

}  // namespace

std::string Quote(std::string_view text, ControlEscape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative value would index outside kHex. For
  // example, 0xE9 is written \xe9.
  for (unsigned char c : text) {
    if (const char* named = namedEscape(c, escape)) {
      out += named;
    } else if (c < 0x20 || c > 0x7e) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace platform::text
