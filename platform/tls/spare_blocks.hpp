// Fixed-size byte blocks that a loop thread keeps for reuse. A TLS stream
// takes a block while it reads or writes and gives it back when it is done
// (for read-ahead, whenever its connection goes quiet, which on a keep-alive
// connection is once per request): a fresh block of these sizes takes
// malloc's slow path every time. The spares cost a busy loop at most Count
// blocks of each size; a loop that has gone quiet trims them (TrimSpares,
// from the shelf sweep) to the few its next request needs.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace platform::tls {

template <std::size_t Size, std::size_t Count>
struct SpareBlocks {
  std::array<char*, Count> blocks{};
  std::size_t count = 0;
  SpareBlocks() = default;
  SpareBlocks(const SpareBlocks&) = delete;
  SpareBlocks& operator=(const SpareBlocks&) = delete;
  ~SpareBlocks() {
    for (std::size_t i = 0; i < count; ++i) delete[] blocks[i];
  }
  static SpareBlocks& ForThisThread() {
    thread_local SpareBlocks spares;
    return spares;
  }
};

template <std::size_t Size, std::size_t Count>
struct SpareDeleter {
  static constexpr std::size_t kSize = Size;
  static constexpr std::size_t kCount = Count;
  void operator()(char* block) const {
    auto& spares = SpareBlocks<Size, Count>::ForThisThread();
    if (spares.count < Count)
      spares.blocks[spares.count++] = block;
    else
      delete[] block;
  }
};

template <std::size_t Size, std::size_t Count>
using Block = std::unique_ptr<char[], SpareDeleter<Size, Count>>;

template <typename B>
B TakeBlock() {
  using Spares = SpareBlocks<B::deleter_type::kSize, B::deleter_type::kCount>;
  auto& spares = Spares::ForThisThread();
  if (spares.count > 0) return B(spares.blocks[--spares.count]);
  return B(new char[B::deleter_type::kSize]);
}

// Gives the calling thread's spare blocks of B's kind beyond keep back to
// the heap: the bytes given back.
template <typename B>
std::size_t TrimSpares(std::size_t keep) noexcept {
  using Spares = SpareBlocks<B::deleter_type::kSize, B::deleter_type::kCount>;
  auto& spares = Spares::ForThisThread();
  std::size_t freed = 0;
  for (; spares.count > keep; freed += B::deleter_type::kSize)
    delete[] spares.blocks[--spares.count];
  return freed;
}

// Plaintext bytes of one full record.
inline constexpr std::size_t kRecordPlaintext = 16384;

// A record's plaintext gathered from the short pieces of a write.
using RecordBlock = Block<kRecordPlaintext, 8>;

// Copies the next record's plaintext (at most kRecordPlaintext bytes) from
// pieces, starting offset bytes into pieces[at], into into; moves at and
// offset past what it took and returns its length.
inline std::size_t GatherRecord(char* into, std::span<const boost::asio::const_buffer> pieces,
                                std::size_t& at, std::size_t& offset) {
  std::size_t len = 0;
  while (len < kRecordPlaintext && at < pieces.size()) {
    std::size_t n = std::min(kRecordPlaintext - len, pieces[at].size() - offset);
    std::memcpy(into + len, static_cast<const char*>(pieces[at].data()) + offset, n);
    len += n;
    offset += n;
    if (offset == pieces[at].size()) {
      ++at;
      offset = 0;
    }
  }
  return len;
}

// Records sealed while more of the same write follows wait in a block of
// this size and leave together in one system call: a 1 MiB answer then
// costs a quarter of the sends. Copying a sealed record is far cheaper than
// a send of its own. Only a write in progress holds staged bytes: the block
// goes back when the write ends, or waits for the socket with nothing
// staged. A loop keeps more of these than of the others: every connection
// streaming a large answer holds one while its socket is full.
inline constexpr std::size_t kSendBatch = 64 * 1024;
using SendBatchBlock = Block<kSendBatch, 16>;

}  // namespace platform::tls
