// An upstream answer as the upstream client gives it back: status, header,
// the body as a stream, the declared trailers, and for a protocol switch the
// upstream connection itself. Owned by the exchange that asked for it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/io/stream.hpp"
#include "platform/memory/block_pool.hpp"

namespace platform::httpclient {

using io::ErrorCode;
using task::Task;

// The answer's body. Reading it to its end (Read returning 0 with ec clear)
// completes Trailer() and gives the connection back to the pool when both
// sides keep it alive; Close (or destruction) before that closes it.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual Task<std::size_t> Read(std::span<char> into, ErrorCode& ec) = 0;
  // What Read would hand out at once, taken without waiting and without a
  // coroutine frame (a small answer's body usually came with its head).
  // 0 when nothing can be had that way: Read then does the rest.
  virtual std::size_t ReadReady(std::span<char> into) {
    (void)into;
    return 0;
  }
  virtual void Close() = 0;
  virtual const http::Header& Trailer() const = 0;
};

struct Response {
  // One per exchange: from its thread's recycled blocks, not the heap.
  static void* operator new(std::size_t size) {
    return memory::AllocateBlock(size, alignof(Response));
  }
  static void operator delete(void* block, std::size_t size) noexcept {
    memory::FreeBlock(block, size);
  }

  int status = 0;
  http::Header header;
  // The declared length; -1 when the answer has none or was decompressed.
  std::int64_t contentLength = -1;
  bool uncompressed = false;  // a gzip body is decompressed on the fly
  std::unique_ptr<ResponseBody> body;
  std::vector<std::string> declaredTrailers;  // the names in the Trailer header
  // A 101 that switches protocols: the upstream connection and the bytes
  // already read past the answer's head.
  std::unique_ptr<io::Stream> upgraded;
  std::string upgradedBuffered;
};

}  // namespace platform::httpclient
