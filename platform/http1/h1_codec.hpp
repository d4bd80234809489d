// The HTTP/1 codec shared by the server connection and the upstream client:
// request-head and response-head parsing over a byte span, an incremental
// chunked-body decoder with trailers, body-framing decisions, and writers
// that append a head to a std::string. It does no I/O and keeps no global
// state, so any thread may use it; one parser or decoder object belongs to
// one connection.
//
// Parsing is zero-copy: the views in a parsed head point into the caller's
// buffer and stay valid while that buffer does. Everything is bounded: a
// head past its limit is "too large", a chunk-size line or trailer section
// past theirs is malformed.
//
// What the parsers refuse (and the reason): a field name that is not a token
// or has white space before its colon (request smuggling); CR without LF, NUL
// and other control bytes in a line (header injection); obs-fold lines in a
// request; a request line that is not "method SP target SP HTTP/d.d". A line
// may end in CRLF or a lone LF. Response heads fold obs-fold lines into one
// value by overwriting the line break with spaces, which is why the response
// parser takes a writable buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"

namespace platform::http1 {

// Request line and header block: the limit plus reading slack.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;
// A chunk-size line with its extensions, and a trailer section.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;
inline constexpr std::size_t kMaxTrailerBytes = 65536;

enum class ParseStatus {
  kComplete,    // a whole head was parsed; `consumed` bytes belong to it
  kIncomplete,  // no error so far; more bytes are needed
  kMalformed,   // refuse: 400 (request) or 502 (response)
  kTooLarge,    // the head passes its limit: 431 (request)
  kBadVersion,  // "HTTP/d.d" with a major version other than 1: 505
};

struct FieldView {
  std::string_view name;
  std::string_view value;  // trimmed of surrounding spaces and tabs
};

struct RequestHead {
  std::string_view method;
  std::string_view target;
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<FieldView> fields;  // cleared (capacity kept) by each parse
};

struct ResponseHead {
  int versionMajor = 1;
  int versionMinor = 1;
  int status = 0;
  std::string_view reason;
  std::vector<FieldView> fields;
};

// Resumable search state for one head: carries how far the buffer has been
// scanned, so that a head arriving in many small reads is scanned once.
// Reset it (= {}) before the next head, or whenever the buffer moves.
struct HeadScan {
  std::size_t scanned = 0;
  bool lineChecked = false;  // the request line was seen whole and was valid
};

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  std::size_t consumed = 0;  // with kComplete: the length of the head
};

// Parses one request head at the start of `buffer`. Empty lines before the
// request line are skipped (and counted in `consumed`). A malformed request
// line is reported as soon as it is complete, without waiting for the rest.
ParseResult ParseRequestHead(std::string_view buffer, RequestHead& head, HeadScan& scan,
                             std::size_t limit = kMaxHeadBytes);

// Parses one response head at the start of `buffer` ("HTTP/1.1 200 OK",
// reason phrase optional, status 100 to 599).
ParseResult ParseResponseHead(std::span<char> buffer, ResponseHead& head, HeadScan& scan,
                              std::size_t limit = kMaxHeadBytes);

// How a message body is delimited.
enum class BodyKind {
  kNone,        // no body
  kLength,      // exactly `length` bytes
  kChunked,     // chunked transfer coding, then trailers
  kUntilClose,  // the rest of the connection (responses only)
};

enum class FramingError {
  kNone,
  kMalformed,    // ambiguous or invalid framing: 400 / 502, then close
  kUnsupported,  // a transfer coding other than chunked: 501
};

struct Framing {
  BodyKind kind = BodyKind::kNone;
  std::int64_t length = 0;
  FramingError error = FramingError::kNone;
  // The connection cannot be reused after this message whatever the
  // Connection header says (for instance close-delimited answers).
  bool mustClose = false;
};

// Request framing: Transfer-Encoding must be exactly "chunked" (else 501)
// and not on HTTP/1.0 (400); Transfer-Encoding with Content-Length is
// refused; repeated Content-Length values must all be equal digits.
Framing RequestFraming(const RequestHead& head);

// Response framing for a request of `requestMethod`: no body for HEAD, 1xx,
// 204, 304 and a 2xx to CONNECT; chunked when the last coding is chunked;
// close-delimited for other codings or no length.
Framing ResponseFraming(const ResponseHead& head, std::string_view requestMethod);

// Whether the connection may carry another exchange after this message,
// from its version and Connection header (1.1 unless "close", 1.0 only with
// "keep-alive").
bool KeepAlive(int versionMajor, int versionMinor, std::span<const FieldView> fields);

// Parses a Content-Length value: one or more digits, no sign, no overflow.
// Returns -1 when invalid.
std::int64_t ParseContentLength(std::string_view value);
// Parses a Content-Length field value that may repeat one length as a list
// ("5, 5" is 5, RFC 9110 section 8.6). Returns -1 when invalid or when the
// items differ.
std::int64_t ParseContentLengthList(std::string_view value);

// Field helpers over parsed views, comparing names case-insensitively.
const FieldView* FindField(std::span<const FieldView> fields, std::string_view name);
std::size_t CountFields(std::span<const FieldView> fields, std::string_view name);
bool FieldHasToken(std::span<const FieldView> fields, std::string_view name,
                   std::string_view token);

// Token and field-value byte classes (RFC 9110 section 5.6.2 and 5.5).
bool IsTokenChar(unsigned char c);
bool IsToken(std::string_view text);
// True when text holds CR, LF or NUL: the bytes that would end or cut a
// field line written with it.
bool HasLineBreakOrNul(std::string_view text);

// Decodes a chunked body incrementally. Feed it any slice of the raw body
// bytes; each call consumes a prefix and may yield one run of body data (a
// view into the input, so no copy is made). Trailer fields are collected, up
// to kMaxTrailerBytes, and available once Done().
class ChunkedDecoder {
 public:
  enum class Status { kOk, kDone, kMalformed };
  struct Step {
    Status status = Status::kOk;
    std::size_t consumed = 0;
    std::string_view data;  // body bytes found in this step, may be empty
  };

  Step Feed(std::string_view input);
  bool Done() const { return state_ == State::kDone; }
  const http::Header& Trailers() const { return trailers_; }
  http::Header TakeTrailers() { return std::move(trailers_); }
  void Reset();

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone, kFailed };
  Step fail(std::size_t consumed);
  bool finishSizeLine();
  bool finishTrailerLine();

  State state_ = State::kSize;
  std::uint64_t remaining_ = 0;
  std::string line_;  // the line being collected (size line or trailer line)
  std::size_t trailerBytes_ = 0;
  http::Header trailers_;
};

// Appends "METHOD target HTTP/1.1\r\n", the fields and the blank line.
// The method must be a token. White space and control bytes in the target
// are percent-escaped; fields whose name is not a token are skipped, and CR,
// LF and NUL in values are written as spaces, so no caller can inject a line.
void AppendRequestHead(std::string& out, std::string_view method, std::string_view target,
                       const http::Header& header);

// Appends "HTTP/1.1 <status> <text>\r\n" (the status text may be empty).
void AppendStatusLine(std::string& out, int status, int versionMinor = 1);

// Appends one field line, with the same sanitising as above; nothing when
// the name is not a token.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends every field of the map (sanitised) but not the blank line.
void AppendFields(std::string& out, const http::Header& header);

// Appends a status line, the fields and the blank line.
void AppendResponseHead(std::string& out, int status, const http::Header& header,
                        int versionMinor = 1);

}  // namespace platform::http1
