/*
 * Checks a request's header and trailer blocks field by field and collects what passes. Each
 * AddField charges the size budget first and then applies the name and value rules; a failure sets
 * a flag that sticks, and Finish turns the flags into a verdict once the block is complete.
 * RequestHead::Finish also checks the pseudo-headers against each other and joins split cookies.
 * RefusalReason is a separate pass over well-formed fields, for requests that get an answer
 * instead of a stream reset.
 */
#include "platform/http2/h2_request_check.hpp"

#include <array>
#include <limits>

#include "platform/http2/field_chars.hpp"
#include "platform/url/chars.hpp"

namespace platform::http2 {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

template <class Rule>
constexpr std::array<bool, 256> byteTable(Rule rule) {
  std::array<bool, 256> t{};
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) t[c] = rule(static_cast<unsigned char>(c));
  return t;
}

// An empty string passes, so callers that need at least one byte test for that themselves. The
// cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
bool allOf(std::string_view s, const std::array<bool, 256>& table) {
  for (char c : s)
    if (!table[static_cast<unsigned char>(c)]) return false;
  return true;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (fieldchars::kNameLower[static_cast<unsigned char>(c)] == 0) return false;
  return true;
}

constexpr auto kSchemeChar =
    byteTable([](unsigned char c) { return url::IsAlnum(c) || c == '+' || c == '-' || c == '.'; });

bool validScheme(std::string_view s) {
  return !s.empty() && isAlpha(s[0]) && allOf(s, kSchemeChar);
}

// RFC 3986 authority characters: unreserved, percent escapes, sub-delims,
// ":", "@" and the brackets of an IPv6 literal.
constexpr auto kAuthorityChar =
    byteTable([](unsigned char c) { return url::IsUriChar(c, "%:@[]"); });

bool validAuthority(std::string_view s) {
  return allOf(s, kAuthorityChar);
}

// The path goes onto an HTTP/1 request line upstream, so no byte of it may
// end that line early: no control byte, no blank.
constexpr auto kPathChar = byteTable([](unsigned char c) { return c > 0x20 && c != 0x7f; });

bool validPath(std::string_view s) {
  return !s.empty() && allOf(s, kPathChar);
}

// The order is the precedence RefusalReason uses when several are present. It also skips names
// outside 7 to 17 characters, the shortest and longest here, so an entry of another length needs
// those bounds widened.
constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};

}  // namespace

bool FieldBudget::Take(std::string_view name, std::string_view value) {
  std::size_t cost = name.size() + value.size() + 32;
  if (exceeded_ || cost > left_) {
    exceeded_ = true;
    return false;
  }
  left_ -= cost;
  return true;
}

bool ValidFieldName(std::string_view name) {
  return fieldchars::LowerToken(name);
}

bool ValidFieldValue(std::string_view value) {
  if (!value.empty() && (fieldchars::IsBlank(value.front()) || fieldchars::IsBlank(value.back())))
    return false;
  return fieldchars::NoFieldBreak(value);
}

std::optional<std::int64_t> ParseContentLength(std::string_view value) {
  // 18 digits stay below 10^18, which fits in 63 bits, so the loop needs no overflow test. Leading
  // zeros count as digits here.
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

void RequestHead::setPseudo(std::string_view name, std::string_view value) {
  // Told apart by length and one byte, then confirmed whole.
  Pseudo bit{};
  std::string* into = nullptr;
  switch (name.size()) {
    case 5:
      if (name == ":path") bit = kPath, into = &path;
      break;
    case 7:
      if (name == ":method") {
        bit = kMethod, into = &method;
      } else if (name == ":scheme") {
        bit = kScheme, into = &scheme;
      }
      break;
    case 10:
      if (name == ":authority") bit = kAuthority, into = &authority;
      break;
  }
  // Unknown, repeated, or a response pseudo-header such as ":status".
  if (!into || (seen_ & bit)) {
    malformed_ = true;
    return;
  }
  // The bit records presence apart from the value, so Finish can tell an empty pseudo-header from
  // an absent one.
  seen_ |= bit;
  into->assign(value);
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  if (!budget_.Take(name, value)) return;
  if (malformed_) return;
  if (!ValidFieldValue(value)) {
    malformed_ = true;
    return;
  }
  if (!name.empty() && name[0] == ':') {
    if (regularSeen_) {
      malformed_ = true;
      return;
    }
    setPseudo(name, value);
    return;
  }
  regularSeen_ = true;
  if (!ValidFieldName(name)) {
    malformed_ = true;
    return;
  }
  if (name == "cookie") ++cookies_;
  if (name == "content-length") {
    auto n = ParseContentLength(value);
    // A repeated length passes when it parses to the same number: 10 and 10 are fine, 10 and 12
    // are malformed.
    if (!n || (contentLength >= 0 && *n != contentLength)) {
      malformed_ = true;
      return;
    }
    contentLength = *n;
  }
  fields.Add(name, value);
}

HeadVerdict RequestHead::Finish(bool endStream) {
  // Size is judged first because AddField stores nothing once the budget is spent, so a
  // pseudo-header missing below may have been sent and not kept.
  if (budget_.Exceeded()) return HeadVerdict::kTooLarge;
  if (malformed_) return HeadVerdict::kMalformed;
  if (!(seen_ & kMethod) || !validToken(method)) return HeadVerdict::kMalformed;
  if ((seen_ & kAuthority) && !validAuthority(authority)) return HeadVerdict::kMalformed;
  if (method == "CONNECT") {
    if ((seen_ & (kScheme | kPath)) || authority.empty()) return HeadVerdict::kMalformed;
  } else {
    if (!(seen_ & kScheme) || !validScheme(scheme)) return HeadVerdict::kMalformed;
    if (!(seen_ & kPath) || !validPath(path)) return HeadVerdict::kMalformed;
    if (path[0] != '/' && !(path == "*" && method == "OPTIONS")) return HeadVerdict::kMalformed;
  }
  if (endStream && contentLength > 0) return HeadVerdict::kMalformed;

  // Cookie crumbs are one field again before the request can travel on as
  // HTTP/1, where a second Cookie line is not allowed.
  if (cookies_ > 1) {
    auto cookies = fields.Values("cookie");
    std::string joined;
    for (auto crumb : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += crumb;
    }
    auto& list = fields.Fields();
    // The search needs no end test: cookies_ above 1 means the list holds a cookie field.
    std::size_t first = 0;
    while (list[first].name != "cookie") ++first;
    list[first].value = std::move(joined);
    // Closes the gaps in place and keeps the order. For cookie, accept, cookie, host: accept stays
    // at 1, the second cookie is skipped, host moves from 3 to 2, and the list shrinks to 3.
    std::size_t out = first + 1;
    // A field that stays where it is must not be moved onto itself: that
    // empties it.
    for (std::size_t i = first + 1; i < list.size(); ++i) {
      if (list[i].name == "cookie") continue;
      if (out != i) list[out] = std::move(list[i]);
      ++out;
    }
    list.resize(out);
  }
  return HeadVerdict::kOk;
}

void TrailerBlock::AddField(std::string_view name, std::string_view value) {
  if (!budget_.Take(name, value)) return;
  if (malformed_) return;
  if (!ValidFieldName(name) || !ValidFieldValue(value)) {
    // A pseudo-header fails the name rule too: trailers carry none.
    malformed_ = true;
    return;
  }
  fields.Add(name, value);
}

HeadVerdict TrailerBlock::Finish() const {
  if (budget_.Exceeded()) return HeadVerdict::kTooLarge;
  return malformed_ ? HeadVerdict::kMalformed : HeadVerdict::kOk;
}

std::optional<std::string> RefusalReason(const http::Header& fields) {
  // One pass over the fields: the first connection-specific name of the
  // list that the request carries is the one named.
  std::size_t found = kConnectionSpecific.size();
  std::size_t teCount = 0;
  std::string_view teValue;
  for (const auto& f : fields) {
    const std::string_view name = f.name;
    if (name.size() == 2 && http::EqualFold(name, "te")) {
      if (teCount++ == 0) teValue = f.value;
      continue;
    }
    if (name.size() < 7 || name.size() > 17) continue;
    // Only entries ahead of the best match so far are tried, so found can only go down. Upgrade
    // followed by Connection takes it from 5 to 4 to 0, and Connection is named.
    for (std::size_t i = 0; i < found; ++i) {
      if (http::EqualFold(name, kConnectionSpecific[i])) {
        found = i;
        break;
      }
    }
  }
  if (found < kConnectionSpecific.size()) {
    std::string reason = "request header \"";
    reason += kConnectionSpecific[found];
    reason += "\" is not valid in HTTP/2";
    return reason;
  }
  // A second TE field is refused even if both say "trailers"; a single empty one passes.
  if (teCount > 1 || (teCount == 1 && teValue != "trailers" && !teValue.empty()))
    return std::string("request header \"TE\" may only be \"trailers\" in HTTP/2");
  return std::nullopt;
}

}  // namespace platform::http2
