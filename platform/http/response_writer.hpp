// How a handler answers one request, the same for HTTP/1 and HTTP/2: the
// handler never asks which protocol it is on. Owned by the connection or
// stream task; used only by the handler's task while it runs. The answer ends
// when the handler returns.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/io/stream.hpp"

namespace platform::http {

using io::ErrorCode;
using task::Task;

// A client connection taken over from the server (HTTP/1 only), with the
// bytes the server had already read past the request.
struct Takeover {
  std::unique_ptr<io::Stream> stream;
  std::string buffered;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The header fields sent with the next status. Informational statuses send
  // what is in the map and leave it as it is.
  virtual Header& HeaderMap() = 0;

  // Sends a status. 100 to 199 except 101 are informational and sent at once;
  // any other is the final status, sent with the first body write or flush or
  // when the handler returns (200 if none was written). Later calls after the
  // final status are ignored.
  virtual Task<void> WriteHeader(int status, ErrorCode& ec) = 0;

  // Writes body bytes (writing the final status first when needed).
  virtual Task<void> Write(std::span<const char> bytes, ErrorCode& ec) = 0;

  // WriteHeader and Write for a caller that spares the coroutine when the
  // work needs no wait: true when done at once (ec as the awaited call
  // would set it), false when nothing was done and the awaited call is due.
  virtual bool WriteHeaderNow(int status, ErrorCode& ec) {
    (void)status;
    (void)ec;
    return false;
  }
  virtual bool WriteNow(std::span<const char> bytes, ErrorCode& ec) {
    (void)bytes;
    (void)ec;
    return false;
  }

  // Sends everything written so far to the client now. Once flushed before
  // the end, an HTTP/1.1 answer without a declared length is chunked.
  virtual Task<void> Flush(ErrorCode& ec) = 0;

  // Trailer fields sent after the body when the handler returns. Names
  // announced in a "Trailer" header are declared trailers; any others are
  // sent as undeclared trailers all the same.
  virtual Header& TrailerMap() = 0;

  // Ends the answer visibly incomplete: HTTP/1 closes the connection,
  // HTTP/2 resets the stream with INTERNAL_ERROR.
  virtual void Abort() = 0;

  // Takes the client connection over (HTTP/1.1 only); nullopt when this kind
  // of writer cannot give it up.
  virtual std::optional<Takeover> TakeOver() = 0;

  // A short name for this kind of writer, for error texts.
  virtual std::string_view Kind() const = 0;

  // True once the final status has been sent or queued.
  virtual bool WroteHeader() const = 0;

  Task<void> Write(std::string_view bytes, ErrorCode& ec) {
    co_await Write(std::span<const char>(bytes.data(), bytes.size()), ec);
  }
};

}  // namespace platform::http
