// The byte classes of HTTP/2 header fields, as tables: every field of every
// request and answer is checked byte by byte, so each byte costs one lookup
// instead of a chain of comparisons. Pure, constant data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace platform::http2::fieldchars {

namespace detail {

constexpr bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace detail

// For each byte, its lower-case form when a field name may hold it (a token
// character), and 0 when it may not.
inline constexpr std::array<char, 256> kNameLower = [] {
  std::array<char, 256> t{};
  for (int c = 1; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    if (!detail::isTokenChar(u)) continue;
    t[c] = static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
  }
  return t;
}();

// A name as an HTTP/2 field name must arrive: non-empty, token characters,
// already in lower case.
inline bool LowerToken(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (kNameLower[static_cast<unsigned char>(c)] != c || c == 0) return false;
  return true;
}

// Lowers name into out (room for name.size() bytes). False when a byte of it
// may not stand in a field name, or the name is empty.
inline bool LowerName(std::string_view name, char* out, bool& changed) {
  if (name.empty()) return false;
  unsigned diff = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char lower = kNameLower[static_cast<unsigned char>(name[i])];
    if (lower == 0) return false;
    out[i] = lower;
    diff |= static_cast<unsigned>(lower ^ name[i]);
  }
  changed = diff != 0;
  return true;
}

// True when no byte of value ends a field early (NUL, CR, LF). Eight bytes
// at a time: a value is usually longer than a name, and none of the three
// bytes is common.
inline bool NoFieldBreak(std::string_view value) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto anyZero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  auto breakIn = [&](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return anyZero(w) | anyZero(w ^ (kOnes * '\r')) | anyZero(w ^ (kOnes * '\n'));
  };
  const char* p = value.data();
  const std::size_t n = value.size();
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] == '\0' || p[i] == '\r' || p[i] == '\n') return false;
    return true;
  }
  // The last word ends with the value, overlapping the one before it.
  for (std::size_t at = 0; at + 8 < n; at += 8)
    if (breakIn(p + at)) return false;
  return !breakIn(p + n - 8);
}

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace platform::http2::fieldchars
