// The HTTP/1 codec of both sides: request and response heads parsed in
// place, the framing rules, the chunked decoder and the head writer. Just over
// our usual file size because the server and the upstream client must share
// every byte-level rule, and one file keeps them from drifting apart.
#include "platform/http1/h1_codec.hpp"

#include <array>
#include <cstring>
#include <utility>

#include "platform/http/status.hpp"
#include "platform/text/comma_list.hpp"

namespace platform::http1 {

namespace {

constexpr std::size_t kTypicalFieldCount = 16;

constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenTable = makeTokenTable();

// Field values and reason phrases: visible bytes, obs-text, space and tab.
constexpr bool isValueChar(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

constexpr std::array<bool, 256> makeValueTable() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isValueChar(static_cast<unsigned char>(c));
  return t;
}
constexpr std::array<bool, 256> kValueTable = makeValueTable();

inline bool isSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool validValue(std::string_view v) {
  for (char c : v)
    if (!isValueChar(static_cast<unsigned char>(c))) return false;
  return true;
}

// Leading empty lines before a start line: their length, or npos when the
// buffer ends inside one (a lone CR so far), or a value with `bad` set when
// a CR is not followed by LF.
struct Skip {
  std::size_t length = 0;
  bool incomplete = false;
  bool bad = false;
};

Skip skipEmptyLines(std::string_view b) {
  Skip s;
  std::size_t i = 0;
  while (i < b.size()) {
    if (b[i] == '\n') {
      ++i;
    } else if (b[i] == '\r') {
      if (i + 1 == b.size()) {
        s.incomplete = true;
        break;
      }
      if (b[i + 1] != '\n') {
        s.bad = true;
        break;
      }
      i += 2;
    } else {
      break;
    }
  }
  s.length = i;
  return s;
}

// Finds the end of the head (just past its blank line) in b, starting at
// `from` (the head's first byte) and resuming at scan.scanned. Returns 0 when
// not found yet.
std::size_t findHeadEnd(std::string_view b, std::size_t from, HeadScan& scan) {
  std::size_t pos = scan.scanned > from ? scan.scanned : from;
  const char* base = b.data();
  while (pos < b.size()) {
    const void* hit = std::memchr(base + pos, '\n', b.size() - pos);
    if (!hit) {
      scan.scanned = b.size();
      return 0;
    }
    std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (lf + 1 >= b.size()) {
      scan.scanned = lf;
      return 0;
    }
    if (b[lf + 1] == '\n') return lf + 2;
    if (b[lf + 1] == '\r') {
      if (lf + 2 >= b.size()) {
        scan.scanned = lf;
        return 0;
      }
      if (b[lf + 2] == '\n') return lf + 3;
    }
    pos = lf + 1;
  }
  scan.scanned = b.size();
  return 0;
}

// Cuts the next line off `rest` (which ends with a line end). The line has
// its CRLF or LF removed; false when a CR stands anywhere else in it.
bool nextLine(std::string_view& rest, std::string_view& line) {
  std::size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  rest.remove_prefix(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.find('\r') == std::string_view::npos;
}

// "HTTP/d.d": 1 when well formed with major 1, 0 when malformed, -1 when
// well formed with another major version.
int parseVersion(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return 0;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return 0;
  major = v[5] - '0';
  minor = v[7] - '0';
  return major == 1 ? 1 : -1;
}

enum class LineCheck { kOk, kMalformed, kBadVersion };

LineCheck parseRequestLine(std::string_view line, RequestHead& head) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return LineCheck::kMalformed;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return LineCheck::kMalformed;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return LineCheck::kMalformed;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return LineCheck::kMalformed;
  }
  int rc = parseVersion(version, head.versionMajor, head.versionMinor);
  if (rc == 0) return LineCheck::kMalformed;
  if (rc < 0) return LineCheck::kBadVersion;
  head.method = method;
  head.target = target;
  return LineCheck::kOk;
}

// Takes the request line off the front of rest and parses it into head:
// kComplete when it is good, else the refusal it calls for.
ParseStatus takeRequestLine(std::string_view& rest, RequestHead& head) {
  std::string_view line;
  if (!nextLine(rest, line)) return ParseStatus::kMalformed;
  switch (parseRequestLine(line, head)) {
    case LineCheck::kMalformed:
      return ParseStatus::kMalformed;
    case LineCheck::kBadVersion:
      return ParseStatus::kBadVersion;
    case LineCheck::kOk:
      break;
  }
  return ParseStatus::kComplete;
}

// One ordinary field line at p ("name: value" and its line end), checked
// and cut in a single walk over its bytes. The head ends (at end) with a
// line feed, which stops every walk below. Returns the byte after the line end, or
// null when the line is malformed.
// Whether some byte of the eight may end a value's run of plain bytes: one
// below 0x20 (controls, tab, CR, LF) or DEL.
inline bool mayStopValue(std::uint64_t x) {
  constexpr std::uint64_t kEach = 0x0101010101010101ULL;
  constexpr std::uint64_t kTop = 0x8080808080808080ULL;
  const std::uint64_t low = (x - 0x20 * kEach) & ~x & kTop;
  const std::uint64_t del = x ^ (0x7F * kEach);
  return (low | ((del - kEach) & ~del & kTop)) != 0;
}

const char* takeFieldLine(const char* p, const char* end, std::vector<FieldView>& fields) {
  const char* q = p;
  while (kTokenTable[static_cast<unsigned char>(*q)]) ++q;
  // The name is all token bytes up to the colon: white space before the
  // colon, a missing colon or an empty name are refused alike.
  if (q == p || *q != ':') return nullptr;
  const char* v = q + 1;
  while (isSpace(*v)) ++v;
  const char* r = v;
  // Values are most of a head's bytes: eight at a time while none can stop
  // the run, then byte by byte (tabs, the line end).
  for (std::uint64_t x; end - r >= 8; r += 8) {
    std::memcpy(&x, r, 8);
    if (mayStopValue(x)) break;
  }
  while (kValueTable[static_cast<unsigned char>(*r)]) ++r;
  const char* next;
  if (*r == '\n')
    next = r + 1;
  else if (*r == '\r' && r[1] == '\n')
    next = r + 2;
  else
    return nullptr;  // a control byte, or a CR inside the line
  while (r > v && isSpace(r[-1])) --r;
  fields.push_back(FieldView{std::string_view(p, static_cast<std::size_t>(q - p)),
                             std::string_view(v, static_cast<std::size_t>(r - v))});
  return next;
}

// Parses the field lines of `rest` (which ends with the blank line) into
// fields. With `fold`, obs-fold lines are joined to the field above by
// overwriting the line break before them with spaces (`writable` is the
// same bytes as rest, writable); without it they are refused.
bool parseFields(std::string_view rest, std::vector<FieldView>& fields, char* writable) {
  // Most heads carry a dozen or so fields: one allocation for the first
  // head instead of doubling five times (later heads keep the capacity).
  if (fields.capacity() < kTypicalFieldCount) fields.reserve(kTypicalFieldCount);
  const char* origin = rest.data();
  while (true) {
    const char* lineStart = rest.data();
    // Ordinary lines take the one-walk path; the blank line and obs-fold
    // lines are cut as lines first.
    if (!isSpace(*lineStart) && *lineStart != '\r' && *lineStart != '\n') {
      const char* next = takeFieldLine(lineStart, rest.data() + rest.size(), fields);
      if (!next) return false;
      rest.remove_prefix(static_cast<std::size_t>(next - lineStart));
      continue;
    }
    std::string_view line;
    if (!nextLine(rest, line)) return false;
    if (line.empty()) return true;
    // What is left starts with white space: an obs-fold line.
    if (!writable || fields.empty()) return false;
    std::string_view more = trim(line);
    if (!validValue(more)) return false;
    FieldView& last = fields.back();
    if (more.empty()) continue;
    // Blank out everything between the previous value and this one: its
    // trailing white space, the line break and this line's indent.
    const char* from = last.value.empty() ? lineStart : last.value.data() + last.value.size();
    for (const char* p = from; p < more.data(); ++p) writable[p - origin] = ' ';
    const char* begin = last.value.empty() ? more.data() : last.value.data();
    last.value = std::string_view(begin, more.data() + more.size() - begin);
  }
}

// List items reach the callers with empty ones kept: an empty Content-Length
// item makes the field invalid, and the callers that ignore them say so.
template <class F>
bool forEachItem(std::string_view list, F&& f) {
  return text::ForEachListItem(list, text::EmptyItems::kKeep, std::forward<F>(f));
}

// Transfer-Encoding of a message: 1 when it is exactly "chunked", 0 when
// absent, -1 for anything else.
int transferCoding(std::span<const FieldView> fields) {
  int items = 0;
  bool chunked = false;
  bool present = false;
  for (const auto& f : fields) {
    if (!http::EqualFold(f.name, "Transfer-Encoding")) continue;
    present = true;
    forEachItem(f.value, [&](std::string_view item) {
      if (item.empty()) return true;
      ++items;
      chunked = http::EqualFold(item, "chunked");
      return true;
    });
  }
  if (!present) return 0;
  return items == 1 && chunked ? 1 : -1;
}

// Content-Length of a message: the one value all fields and list items
// agree on; -1 when absent, -2 when invalid or conflicting.
std::int64_t contentLength(std::span<const FieldView> fields) {
  std::int64_t found = -1;
  for (const auto& f : fields) {
    if (!http::EqualFold(f.name, "Content-Length")) continue;
    bool ok = forEachItem(f.value, [&](std::string_view item) {
      std::int64_t n = ParseContentLength(item);
      if (n < 0 || (found >= 0 && n != found)) return false;
      found = n;
      return true;
    });
    if (!ok) return -2;
  }
  return found;
}

// True when some byte of the eight is below 0x0E: NUL, LF and CR are, and
// so (rarely) are tab and other controls.
inline bool hasLowByte(std::uint64_t x) {
  return ((x - 0x0E0E0E0E0E0E0E0EULL) & ~x & 0x8080808080808080ULL) != 0;
}

// Nearly every value has no byte below 0x0E at all: eight bytes are looked
// at in one go, and only a value with such a byte is gone over again.
bool mayNeedSanitising(std::string_view value) {
  const char* p = value.data();
  std::size_t n = value.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if (hasLowByte(x)) return true;
  }
  for (; n > 0; ++p, --n)
    if (static_cast<unsigned char>(*p) < 0x0E) return true;
  return false;
}

void sanitise(char* p, std::size_t n) {
  for (char* end = p + n; p != end; ++p)
    if (*p == '\r' || *p == '\n' || *p == '\0') *p = ' ';
}

}  // namespace

bool IsTokenChar(unsigned char c) {
  return kTokenTable[c];
}

bool HasLineBreakOrNul(std::string_view text) {
  if (!mayNeedSanitising(text)) return false;
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return true;
  return false;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!kTokenTable[static_cast<unsigned char>(c)]) return false;
  return true;
}

std::int64_t ParseContentLength(std::string_view value) {
  if (value.empty() || value.size() > 18) {
    // 18 digits always fit in int64; longer values are only accepted with
    // leading zeros, which no real sender produces.
    return -1;
  }
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::int64_t ParseContentLengthList(std::string_view value) {
  std::int64_t found = -1;
  bool ok = forEachItem(value, [&](std::string_view item) {
    std::int64_t n = ParseContentLength(item);
    if (n < 0 || (found >= 0 && n != found)) return false;
    found = n;
    return true;
  });
  return ok ? found : -1;
}

ParseResult ParseRequestHead(std::string_view buffer, RequestHead& head, HeadScan& scan,
                             std::size_t limit) {
  head.fields.clear();
  Skip skip = skipEmptyLines(buffer);
  if (skip.bad) return {ParseStatus::kMalformed, 0};
  if (skip.incomplete || skip.length == buffer.size()) {
    if (buffer.size() >= limit) return {ParseStatus::kTooLarge, 0};
    return {ParseStatus::kIncomplete, 0};
  }
  std::size_t end = findHeadEnd(buffer, skip.length, scan);
  if (end == 0) {
    // Answer a broken request line at once instead of waiting for a blank
    // line that may never come.
    std::string_view rest = buffer.substr(skip.length, scan.scanned - skip.length);
    if (!scan.lineChecked && rest.find('\n') != std::string_view::npos) {
      scan.lineChecked = true;
      RequestHead probe;
      if (auto status = takeRequestLine(rest, probe); status != ParseStatus::kComplete)
        return {status, 0};
    }
    if (buffer.size() >= limit) return {ParseStatus::kTooLarge, 0};
    return {ParseStatus::kIncomplete, 0};
  }
  if (end > limit) return {ParseStatus::kTooLarge, 0};
  std::string_view rest = buffer.substr(skip.length, end - skip.length);
  if (auto status = takeRequestLine(rest, head); status != ParseStatus::kComplete)
    return {status, 0};
  if (!parseFields(rest, head.fields, nullptr)) return {ParseStatus::kMalformed, 0};
  return {ParseStatus::kComplete, end};
}

ParseResult ParseResponseHead(std::span<char> buffer, ResponseHead& head, HeadScan& scan,
                              std::size_t limit) {
  head.fields.clear();
  std::string_view view(buffer.data(), buffer.size());
  if (view.empty()) return {ParseStatus::kIncomplete, 0};
  std::size_t end = findHeadEnd(view, 0, scan);
  if (end == 0) {
    if (view.size() >= limit) return {ParseStatus::kTooLarge, 0};
    return {ParseStatus::kIncomplete, 0};
  }
  if (end > limit) return {ParseStatus::kTooLarge, 0};
  std::string_view rest = view.substr(0, end);
  std::string_view line;
  if (!nextLine(rest, line)) return {ParseStatus::kMalformed, 0};
  // "HTTP/d.d SP 3DIGIT [SP reason]"
  if (line.size() < 12 || line[8] != ' ') return {ParseStatus::kMalformed, 0};
  int rc = parseVersion(line.substr(0, 8), head.versionMajor, head.versionMinor);
  if (rc == 0) return {ParseStatus::kMalformed, 0};
  if (rc < 0) return {ParseStatus::kBadVersion, 0};
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return {ParseStatus::kMalformed, 0};
    status = status * 10 + (line[i] - '0');
  }
  // Codes past 599 have no class a client could fall back on.
  if (status < 100 || status > 599) return {ParseStatus::kMalformed, 0};
  std::string_view reason;
  if (line.size() > 12) {
    if (line[12] != ' ') return {ParseStatus::kMalformed, 0};
    reason = line.substr(13);
    if (!validValue(reason)) return {ParseStatus::kMalformed, 0};
  }
  head.status = status;
  head.reason = reason;
  char* writable = buffer.data() + (rest.data() - view.data());
  if (!parseFields(rest, head.fields, writable)) return {ParseStatus::kMalformed, 0};
  return {ParseStatus::kComplete, end};
}

Framing RequestFraming(const RequestHead& head) {
  Framing f;
  int te = transferCoding(head.fields);
  std::int64_t cl = contentLength(head.fields);
  if (te != 0) {
    // HTTP/1.0 has no transfer codings, and a length beside one is the
    // classic smuggling shape: both are faulty framing.
    if (head.versionMinor == 0 || cl != -1) {
      f.error = FramingError::kMalformed;
      return f;
    }
    if (te < 0) {
      f.error = FramingError::kUnsupported;
      return f;
    }
    f.kind = BodyKind::kChunked;
    f.length = -1;
    return f;
  }
  if (cl == -2) {
    f.error = FramingError::kMalformed;
    return f;
  }
  if (cl > 0) {
    f.kind = BodyKind::kLength;
    f.length = cl;
  }
  return f;
}

Framing ResponseFraming(const ResponseHead& head, std::string_view requestMethod) {
  Framing f;
  int s = head.status;
  if (requestMethod == "HEAD" || !http::BodyAllowed(s) ||
      (requestMethod == "CONNECT" && s >= 200 && s < 300))
    return f;
  int te = transferCoding(head.fields);
  std::int64_t cl = contentLength(head.fields);
  if (te != 0) {
    if (te < 0 || head.versionMinor == 0) {
      f.error = FramingError::kUnsupported;
      return f;
    }
    f.kind = BodyKind::kChunked;
    f.length = -1;
    // A length beside the coding is ignored, but such a sender is not
    // trusted with a second message on the connection.
    f.mustClose = cl != -1;
    return f;
  }
  if (cl == -2) {
    f.error = FramingError::kMalformed;
    return f;
  }
  if (cl >= 0) {
    f.kind = cl > 0 ? BodyKind::kLength : BodyKind::kNone;
    f.length = cl;
    return f;
  }
  f.kind = BodyKind::kUntilClose;
  f.length = -1;
  f.mustClose = true;
  return f;
}

const FieldView* FindField(std::span<const FieldView> fields, std::string_view name) {
  for (const auto& f : fields)
    if (http::EqualFold(f.name, name)) return &f;
  return nullptr;
}

std::size_t CountFields(std::span<const FieldView> fields, std::string_view name) {
  std::size_t n = 0;
  for (const auto& f : fields)
    if (http::EqualFold(f.name, name)) ++n;
  return n;
}

bool FieldHasToken(std::span<const FieldView> fields, std::string_view name,
                   std::string_view token) {
  for (const auto& f : fields) {
    if (!http::EqualFold(f.name, name)) continue;
    bool found = false;
    forEachItem(f.value, [&](std::string_view item) {
      found = http::EqualFold(item, token);
      return !found;
    });
    if (found) return true;
  }
  return false;
}

bool KeepAlive(int versionMajor, int versionMinor, std::span<const FieldView> fields) {
  if (FieldHasToken(fields, "Connection", "close")) return false;
  if (versionMajor == 1 && versionMinor == 0)
    return FieldHasToken(fields, "Connection", "keep-alive");
  return versionMajor >= 1;
}

// ---- chunked decoding ----

void ChunkedDecoder::Reset() {
  state_ = State::kSize;
  remaining_ = 0;
  line_.clear();
  trailerBytes_ = 0;
  trailers_.clear();
}

ChunkedDecoder::Step ChunkedDecoder::fail(std::size_t consumed) {
  state_ = State::kFailed;
  line_.clear();
  return Step{Status::kMalformed, consumed, {}};
}

bool ChunkedDecoder::finishSizeLine() {
  // chunk-size [ BWS ";" chunk-ext ] CRLF, the line held in line_ with its LF.
  std::string_view line = line_;
  if (line.size() < 2 || line[line.size() - 2] != '\r') return false;
  line.remove_suffix(2);
  std::uint64_t size = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      break;
    if (size > (static_cast<std::uint64_t>(INT64_MAX) >> 4)) return false;
    size = (size << 4) | static_cast<std::uint64_t>(digit);
  }
  if (i == 0) return false;
  std::string_view ext = line.substr(i);
  std::string_view lead = trim(ext);
  if (!ext.empty() && (lead.empty() || lead.front() != ';')) return false;
  if (!validValue(ext)) return false;
  remaining_ = size;
  state_ = size == 0 ? State::kTrailer : State::kData;
  line_.clear();
  return true;
}

bool ChunkedDecoder::finishTrailerLine() {
  std::string_view line = line_;
  if (line.size() < 2 || line[line.size() - 2] != '\r') return false;
  line.remove_suffix(2);
  if (line.find('\r') != std::string_view::npos) return false;
  if (line.empty()) {
    state_ = State::kDone;
    line_.clear();
    return true;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim(line.substr(colon + 1));
  if (!IsToken(name) || !validValue(value)) return false;
  trailers_.Add(name, value);
  line_.clear();
  return true;
}

ChunkedDecoder::Step ChunkedDecoder::Feed(std::string_view input) {
  std::size_t pos = 0;
  while (pos < input.size()) {
    switch (state_) {
      case State::kDone:
        return Step{Status::kDone, pos, {}};
      case State::kFailed:
        return Step{Status::kMalformed, pos, {}};
      case State::kData: {
        std::size_t take = input.size() - pos;
        if (take > remaining_) take = static_cast<std::size_t>(remaining_);
        std::string_view data = input.substr(pos, take);
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kDataEnd;
        return Step{Status::kOk, pos + take, data};
      }
      case State::kDataEnd: {
        // Exactly CRLF after the chunk's data.
        char c = input[pos++];
        line_.push_back(c);
        if (line_.size() == 1 && c != '\r') return fail(pos);
        if (line_.size() == 2) {
          if (c != '\n') return fail(pos);
          line_.clear();
          state_ = State::kSize;
        }
        break;
      }
      case State::kSize:
      case State::kTrailer: {
        std::size_t lf = input.find('\n', pos);
        std::size_t take = (lf == std::string_view::npos ? input.size() : lf + 1) - pos;
        bool trailer = state_ == State::kTrailer;
        if (trailer ? trailerBytes_ + take > kMaxTrailerBytes
                    : line_.size() + take > kMaxChunkLineBytes)
          return fail(pos);
        line_.append(input.substr(pos, take));
        pos += take;
        if (trailer) trailerBytes_ += take;
        if (lf == std::string_view::npos) break;
        if (!(trailer ? finishTrailerLine() : finishSizeLine())) return fail(pos);
        if (state_ == State::kDone) return Step{Status::kDone, pos, {}};
        break;
      }
    }
  }
  if (state_ == State::kDone) return Step{Status::kDone, pos, {}};
  if (state_ == State::kFailed) return Step{Status::kMalformed, pos, {}};
  return Step{Status::kOk, pos, {}};
}

// ---- writers ----

void AppendStatusLine(std::string& out, int status, int versionMinor) {
  out.append(versionMinor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  if (status < 100 || status > 999) status = 500;
  char code[4] = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
                  static_cast<char>('0' + status % 10), ' '};
  out.append(code, 4);
  out.append(http::StatusText(status));
  out.append("\r\n");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  if (!IsToken(name)) return;
  // Sized once and written in place: a head is a few dozen of these.
  const std::size_t at = out.size();
  out.resize(at + name.size() + value.size() + 4);
  char* p = out.data() + at;
  std::memcpy(p, name.data(), name.size());
  p += name.size();
  p[0] = ':';
  p[1] = ' ';
  p += 2;
  std::memcpy(p, value.data(), value.size());
  if (mayNeedSanitising(value)) sanitise(p, value.size());
  p += value.size();
  p[0] = '\r';
  p[1] = '\n';
}

void AppendFields(std::string& out, const http::Header& header) {
  for (const auto& f : header) AppendField(out, f.name, f.value);
}

void AppendResponseHead(std::string& out, int status, const http::Header& header,
                        int versionMinor) {
  AppendStatusLine(out, status, versionMinor);
  AppendFields(out, header);
  out.append("\r\n");
}

void AppendRequestHead(std::string& out, std::string_view method, std::string_view target,
                       const http::Header& header) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.append(method);
  out.push_back(' ');
  // A target is one word: white space and control bytes are escaped so they
  // can neither split the request line nor start a new one.
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
  out.append(" HTTP/1.1\r\n");
  AppendFields(out, header);
  out.append("\r\n");
}

}  // namespace platform::http1
