// The request as the upstream receives it: the head, checked and written
// for HTTP/1.1, and the body streamed with the framing the head announced.
// Both belong to one exchange's task; the body writer reads the client's
// request body on that task's loop.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/request.hpp"
#include "platform/io/stream.hpp"

namespace platform::httpclient {

using io::ErrorCode;
using task::Task;

struct Prepared {
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  // The head's storage goes back to its thread's spares (bounded) for the
  // next exchange made there.
  ~Prepared();

  std::string head;
  bool hasBody = false;
  bool expectContinue = false;
  bool addedGzip = false;
};

// The request head as the upstream receives it. Refuses what could make the
// upstream read the request differently from us. bodyEmpty: a body of
// unknown length was seen to end before its first byte.
bool PrepareHead(const http::Request& req, bool viaProxy, bool bodyEmpty, Prepared& out,
                 std::string& error);

enum class BodySent {
  kWhole,
  kRequestFailed,   // reading the client's body failed: the client's fault
  kUpstreamFailed,  // the upstream stopped taking it (it may have answered)
  kBadLength,       // the body ran past or stopped short of its length
};

// Streams the request body with the framing the head announced. A body that
// runs past or stops short of its declared length fails the exchange, so the
// upstream never reads our bytes as the start of another request.
class RequestBodyWriter {
 public:
  explicit RequestBodyWriter(http::Request& req) : req_(req), chunked_(req.contentLength < 0) {}

  // For a body of unknown length: reads its first piece before the head is
  // written, so that one ending before its first byte can go as a
  // zero-length request instead of an empty chunked one. False with error
  // set when the read failed.
  Task<bool> Peek(std::string& error);
  bool Empty() const { return ended_ && pending_ == 0; }

  Task<BodySent> Send(io::Stream& upstream, std::string& error);

 private:
  Task<std::size_t> read(ErrorCode& ec);

  http::Request& req_;
  const bool chunked_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pending_ = 0;  // bytes at the buffer's start read but not yet sent
  bool ended_ = false;       // the body's end has been read
};

}  // namespace platform::httpclient
