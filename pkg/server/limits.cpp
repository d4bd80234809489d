/*
 * Turns configuration texts into connection limits. ReadLimits builds each key from the prefix,
 * fetches its text through the caller's function and hands it to ParseDuration or ParseCount. Both
 * parsers check their bound while they accumulate digits, so a text of any length is refused
 * before the arithmetic can wrap.
 */
#include "pkg/server/limits.hpp"

#include <cstdint>

namespace pkg::server {

namespace {

// About 31 years: a time-out beyond it is surely a mistake, and it keeps
// every sum with a clock reading far from overflowing.
constexpr std::uint64_t kMaxMillis = 1'000'000'000'000ULL;
constexpr std::size_t kMaxCount = 1'000'000'000;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  out.append(text);
  out += '"';
  return out;
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::chrono::milliseconds(0);
  std::size_t i = 0;
  // Whole part and fraction in thousandths of the unit, digit by digit.
  std::uint64_t whole = 0;
  std::uint64_t thousandths = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Tested after every digit: whole is at most 10^12 before the next multiplication by ten,
    // which fits easily in 64 bits.
    if (whole > kMaxMillis) return std::nullopt;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    std::uint64_t scale = 100;
    std::size_t fraction = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++fraction) {
      thousandths += static_cast<std::uint64_t>(text[i] - '0') * scale;
      // After three digits scale reaches 0, so further digits are still checked and consumed but
      // add nothing.
      scale /= 10;
    }
    if (fraction == 0) return std::nullopt;
    digits += fraction;
  }
  // Either side of the point may supply the digits: ".5" passes, while "." and "5." were already
  // refused above.
  if (digits == 0) return std::nullopt;
  std::string_view unit = text.substr(i);
  std::uint64_t perUnit;
  if (unit.empty() || unit == "s")
    perUnit = 1000;
  else if (unit == "ms")
    perUnit = 1;
  else if (unit == "m")
    perUnit = 60'000;
  else if (unit == "h")
    perUnit = 3'600'000;
  else
    return std::nullopt;
  // Dividing the bound instead of multiplying whole avoids overflow; for hours, whole may be at
  // most 277,777.
  if (whole > kMaxMillis / perUnit) return std::nullopt;
  // For "1.5m" this is 1 * 60,000 + 500 * 60,000 / 1000 = 90,000 ms.
  std::uint64_t millis = whole * perUnit + thousandths * perUnit / 1000;
  // The fraction can still cross the bound, as in "1000000000.5".
  if (millis > kMaxMillis) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(millis));
}

std::optional<std::size_t> ParseCount(std::string_view text) {
  std::size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
    if (value > kMaxCount) return std::nullopt;
  }
  return value;
}

platform::httpserver::Limits ReadLimits(const std::function<std::string(const std::string&)>& value,
                                        helper::Error& err) {
  platform::httpserver::Limits limits;
  err.reset();
  auto invalid = [&](const std::string& key, std::string_view text) {
    // Only the first invalid value is reported; reading goes on, and the failed limit keeps its
    // initial value.
    if (!err) err = "invalid value " + quoted(text) + " for " + key;
  };
  auto duration = [&](std::string_view name, std::chrono::milliseconds& into) {
    std::string key = std::string(kLimitsPrefix).append(name);
    std::string text = value(key);
    if (auto parsed = ParseDuration(text))
      into = *parsed;
    else
      invalid(key, text);
  };
  duration(kHandshakeTimeout, limits.handshakeTimeout);
  duration(kHeaderTimeout, limits.headerTimeout);
  duration(kIdleTimeout, limits.idleTimeout);
  std::string key = std::string(kLimitsPrefix).append(kMaxConnections);
  std::string text = value(key);
  if (auto parsed = ParseCount(text))
    limits.maxConnections = *parsed;
  else
    invalid(key, text);
  return limits;
}

}  // namespace pkg::server
