// The HTTP messaging rules for requests on HTTP/2 streams, kept in one place
// because the protocol library's own checks are turned off: it would reset
// streams carrying connection-specific fields before anyone could answer
// them with a 400. Pure values, no I/O; owned by one exchange and touched
// only on its connection's loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"

namespace platform::http2 {

enum class HeadVerdict {
  kOk,
  kMalformed,  // reset the stream with PROTOCOL_ERROR
  kTooLarge,   // the field list passed the bound: answer 431
};

// The fields of one header block, counted against a bound on the decoded
// size (name + value + 32 per field, as SETTINGS_MAX_HEADER_LIST_SIZE counts).
class FieldBudget {
 public:
  explicit FieldBudget(std::size_t limit) : left_(limit) {}
  // False once the block has gone past the bound.
  bool Take(std::string_view name, std::string_view value);
  bool Exceeded() const { return exceeded_; }

 private:
  std::size_t left_;
  bool exceeded_ = false;
};

// One request's header block, checked field by field as it arrives.
class RequestHead {
 public:
  explicit RequestHead(std::size_t maxListSize) : budget_(maxListSize) {}

  void AddField(std::string_view name, std::string_view value);
  // The verdict once the block is complete; endStream tells whether the
  // HEADERS frame also ended the stream (a request without body).
  HeadVerdict Finish(bool endStream);

  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  http::Header fields;              // regular fields in arrival order
  std::int64_t contentLength = -1;  // -1 when the request declared none

 private:
  enum Pseudo : unsigned { kMethod = 1, kScheme = 2, kAuthority = 4, kPath = 8 };
  void setPseudo(std::string_view name, std::string_view value);

  FieldBudget budget_;
  unsigned seen_ = 0;
  // Cookie fields so far: more than one are joined once the block is whole.
  std::size_t cookies_ = 0;
  bool regularSeen_ = false;
  bool malformed_ = false;
};

// The trailer block that may end a request body.
class TrailerBlock {
 public:
  explicit TrailerBlock(std::size_t maxListSize) : budget_(maxListSize) {}
  void AddField(std::string_view name, std::string_view value);
  HeadVerdict Finish() const;

  http::Header fields;

 private:
  FieldBudget budget_;
  bool malformed_ = false;
};

// The one-line reason a request with connection-specific fields is refused
// with 400, or nullopt when it carries none.
std::optional<std::string> RefusalReason(const http::Header& fields);

// A field name as HTTP/2 allows it: a non-empty token in lower case.
bool ValidFieldName(std::string_view name);
// A field value without NUL, CR or LF and without surrounding blanks.
bool ValidFieldValue(std::string_view value);
// A content-length value: decimal digits that fit in 63 bits.
std::optional<std::int64_t> ParseContentLength(std::string_view value);

}  // namespace platform::http2
