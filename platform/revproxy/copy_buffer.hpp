// The fixed buffer one answer's body is copied through, from the upstream to
// the client. Owned by the exchange that copies; each loop thread keeps a few
// released buffers for its next answers, since a fresh block of this size per
// answer takes malloc's slow path (merging the free chunks around it) on
// every request.
#pragma once

#include <cstddef>
#include <span>

namespace platform::revproxy {

inline constexpr std::size_t kCopyBufferBytes = 32768;

class CopyBuffer {
 public:
  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::span<char> Bytes() { return {block_, kCopyBufferBytes}; }

 private:
  char* block_;
};

}  // namespace platform::revproxy
