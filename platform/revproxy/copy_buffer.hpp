// The fixed buffer one answer's body is copied through, from the upstream to
// the client. Owned by the exchange that copies.
//
// It starts at a size that suits most answers. An answer whose read fills it
// is a bulk one and moves on, once, to a larger block: every pass through the
// buffer costs a read, a hand-off to the client's writer and a send of its
// own, and over HTTP/2 each pass also waits for the session's writer, so a
// 1 MiB answer moves about 1.4 times as fast through 128 KiB as through
// 32 KiB. A trickle (events, a slow upstream) never fills the small block
// and never holds the large one.
//
// Each loop thread keeps a few released blocks of each size for its next
// answers, since a fresh block per answer takes malloc's slow path (merging
// the free chunks around it, or a mapping of its own for the large size) on
// every request. A quiet loop's sweep trims them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace platform::revproxy {

inline constexpr std::size_t kCopyBufferBytes = 32 * 1024;
inline constexpr std::size_t kBulkCopyBufferBytes = 128 * 1024;

class CopyBuffer {
 public:
  CopyBuffer();
  ~CopyBuffer();
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;

  std::span<char> Bytes() { return {block_.get(), size_}; }

  // After a read that filled Bytes(): the rest of the answer goes through
  // the bulk block. What the buffer held is not carried over.
  void Widen();

 private:
  std::unique_ptr<char[]> block_;
  std::size_t size_ = kCopyBufferBytes;
};

}  // namespace platform::revproxy
