/*
 * Checks a request's header and trailer blocks field by field, but gives its verdict only once the
 * block is complete. AddField remembers the first fault and stores nothing after it, yet goes on
 * charging the size budget, so an oversized block is reported as too large even if it is also
 * malformed. RequestHead::Finish then tests what needs the whole block, such as required
 * pseudo-headers, and joins split cookies. RefusalReason is separate because connection-specific
 * fields pass these checks and are meant to get a readable answer.
 */
#include "platform/http2/h2_request_check.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/url/chars.hpp"

namespace platform::http2 {

namespace {

// Plain ASCII ranges do not depend on the locale and accept negative char values, which the
// <cctype> functions do not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isTokenChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Checks syntax only: a letter first, then letters, digits, "+", "-" or ".". Schemes other than
// http and https pass.
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// RFC 3986 authority characters: unreserved, percent escapes, sub-delims,
// ":", "@" and the brackets of an IPv6 literal.
bool validAuthority(std::string_view s) {
  // An empty authority passes here; Finish rejects it for CONNECT alone.
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return url::IsUriChar(static_cast<unsigned char>(c), "%:@[]"); });
}

// The path goes onto an HTTP/1 request line upstream, so no byte of it may
// end that line early: no control byte, no blank.
bool validPath(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

constexpr std::array<std::string_view, 5> kConnectionSpecific = {
    "Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"};

}  // namespace

bool FieldBudget::Take(std::string_view name, std::string_view value) {
  std::size_t cost = name.size() + value.size() + 32;
  // The cost is compared before it is subtracted, since left_ is unsigned and would wrap. With 100
  // left, a 6-byte name and 40-byte value cost 78 and leave 22; even an empty field costs 32, so
  // the next one fails. From then on every field is refused.
  if (exceeded_ || cost > left_) {
    exceeded_ = true;
    return false;
  }
  left_ -= cost;
  return true;
}

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!isTokenChar(c) || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

bool ValidFieldValue(std::string_view value) {
  for (char c : value)
    if (c == '\0' || c == '\r' || c == '\n') return false;
  if (!value.empty()) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Only the ends are tested; blanks and tabs inside a value are allowed, and so is an empty
    // value.
    if (blank(value.front()) || blank(value.back())) return false;
  }
  return true;
}

std::optional<std::int64_t> ParseContentLength(std::string_view value) {
  // Eighteen digits give at most 999999999999999999, below the 63-bit limit, so the loop cannot
  // overflow. Leading zeros count towards the 18.
  if (value.empty() || value.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : value) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

void RequestHead::setPseudo(std::string_view name, std::string_view value) {
  struct Slot {
    std::string_view name;
    Pseudo bit;
    std::string* into;
  };
  const Slot slots[] = {{":method", kMethod, &method},
                        {":scheme", kScheme, &scheme},
                        {":authority", kAuthority, &authority},
                        {":path", kPath, &path}};
  for (const auto& slot : slots) {
    if (name != slot.name) continue;
    // Leaves the loop for the malformed mark below, keeping the first value.
    if (seen_ & slot.bit) break;  // repeated
    seen_ |= slot.bit;
    slot.into->assign(value);
    return;
  }
  // Unknown, repeated, or a response pseudo-header such as ":status".
  malformed_ = true;
}

void RequestHead::AddField(std::string_view name, std::string_view value) {
  // Charged before the malformed test, so the size is still tracked after a fault.
  if (!budget_.Take(name, value)) return;
  if (malformed_) return;
  if (!ValidFieldValue(value)) {
    malformed_ = true;
    return;
  }
  if (!name.empty() && name[0] == ':') {
    // Pseudo-headers must come before all regular fields; one ":path" after "accept" spoils the
    // block.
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
  if (name == "content-length") {
    auto n = ParseContentLength(value);
    // Repeats are tolerated only when they agree: "5" and "5" pass, "5" and "6" do not. Since -1
    // means none so far, the first value has nothing to match.
    if (!n || (contentLength >= 0 && *n != contentLength)) {
      malformed_ = true;
      return;
    }
    contentLength = *n;
  }
  fields.Add(name, value);
}

HeadVerdict RequestHead::Finish(bool endStream) {
  // Must come first: fields past the budget were never stored, so the checks below could blame the
  // client for a missing pseudo-header that was merely dropped.
  if (budget_.Exceeded()) return HeadVerdict::kTooLarge;
  if (malformed_) return HeadVerdict::kMalformed;
  if (!(seen_ & kMethod) || !validToken(method)) return HeadVerdict::kMalformed;
  if ((seen_ & kAuthority) && !validAuthority(authority)) return HeadVerdict::kMalformed;
  if (method == "CONNECT") {
    // CONNECT names only a host to reach, so a scheme or path is an error and the authority is
    // mandatory.
    if ((seen_ & (kScheme | kPath)) || authority.empty()) return HeadVerdict::kMalformed;
  } else {
    if (!(seen_ & kScheme) || !validScheme(scheme)) return HeadVerdict::kMalformed;
    if (!(seen_ & kPath) || !validPath(path)) return HeadVerdict::kMalformed;
    // validPath has ruled out an empty path, so path[0] exists. "*" is accepted for OPTIONS alone.
    if (path[0] != '/' && !(path == "*" && method == "OPTIONS")) return HeadVerdict::kMalformed;
  }
  // A declared length of 0, or none at all, agrees with a request that ends at its head.
  if (endStream && contentLength > 0) return HeadVerdict::kMalformed;

  // Cookie crumbs are one field again before the request can travel on as
  // HTTP/1, where a second Cookie line is not allowed.
  auto cookies = fields.Values("cookie");
  if (cookies.size() > 1) {
    // The crumbs "a=1" and "b=2" become "a=1; b=2", built in full before the list is changed.
    std::string joined;
    for (auto crumb : cookies) {
      if (!joined.empty()) joined += "; ";
      joined += crumb;
    }
    auto& list = fields.Fields();
    // The search needs no end test, as at least two cookie values were just found.
    std::size_t first = 0;
    while (list[first].name != "cookie") ++first;
    list[first].value = std::move(joined);
    std::size_t out = first + 1;
    for (std::size_t i = first + 1; i < list.size(); ++i)
      if (list[i].name != "cookie") list[out++] = std::move(list[i]);
    list.resize(out);
  }
  return HeadVerdict::kOk;
}

// Unlike the request head, a trailer block gives content-length no special treatment.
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
  // Only the first match in table order is named in the reason, even if several are present.
  for (auto name : kConnectionSpecific) {
    if (fields.Has(name)) {
      std::string reason = "request header \"";
      reason += name;
      reason += "\" is not valid in HTTP/2";
      return reason;
    }
  }
  auto te = fields.Values("te");
  // A single TE field that is empty or exactly "trailers" passes; "gzip", or two fields of any
  // value, is refused.
  if (!te.empty() && (te.size() > 1 || (te[0] != "trailers" && !te[0].empty())))
    return std::string("request header \"TE\" may only be \"trailers\" in HTTP/2");
  return std::nullopt;
}

}  // namespace platform::http2
