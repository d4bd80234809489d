// One request as the server layers deliver it to a handler, the same for
// HTTP/1 and HTTP/2. Owned by the connection (HTTP/1) or stream (HTTP/2)
// task that serves it; valid until the handler returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/http/cancellation.hpp"
#include "platform/http/header.hpp"
#include "platform/io/stream.hpp"
#include "platform/url/url.hpp"

namespace platform::http {

using io::ErrorCode;
using task::Task;

// The request body as a stream of bytes, read by the handler.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to into.size() bytes. Returns 0 at the end of the body (ec
  // clear; the request's trailers are then complete) or on failure (ec set).
  virtual Task<std::size_t> Read(std::span<char> into, ErrorCode& ec) = 0;
};

struct Request {
  std::string method;
  std::string target;  // the request-target as received (":path" on HTTP/2)
  url::URL url;        // parsed from target
  int protoMajor = 1;
  int protoMinor = 1;
  Header header;
  // The host the client named: the absolute-form target's host, else the Host
  // header (HTTP/2: ":authority", else Host).
  std::string host;
  // Declared body length; -1 when unknown (chunked, or HTTP/2 without
  // content-length). 0 means no body.
  std::int64_t contentLength = 0;
  BodyReader* body = nullptr;      // null when the request has no body
  Header trailer;                  // filled in once the body has been read to its end
  std::string remoteAddr;          // "ip:port", IPv6 in brackets
  bool close = false;              // the client asked to close the connection after this exchange
  Cancellation* cancel = nullptr;  // never null while a handler runs
};

}  // namespace platform::http
