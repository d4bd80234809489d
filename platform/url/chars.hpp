// The character classes of URIs (RFC 3986) that the URL parser, the HTTP/1
// Host check and the HTTP/2 :authority check share. Pure.
#pragma once

#include <string_view>

namespace platform::url {

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ALPHA / DIGIT / "-" / "." / "_" / "~"
constexpr bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// "!" / "$" / "&" / "'" / "(" / ")" / "*" / "+" / "," / ";" / "="
constexpr bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Unreserved, sub-delims, or one of the extra bytes given.
constexpr bool IsUriChar(unsigned char c, std::string_view extra) {
  return IsUnreserved(c) || IsSubDelim(c) ||
         (c != 0 && extra.find(static_cast<char>(c)) != std::string_view::npos);
}

}  // namespace platform::url
