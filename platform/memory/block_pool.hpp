// Short-lived blocks recycled per thread: coroutine frames first, and the
// small buffers a request takes and gives back on its loop.
//
// Every request on an event loop starts a handful of nested coroutines whose
// frames have the same few sizes request after request. A block handed back
// goes on its thread's shelf for that size (sizes rounded up to kGrain), and
// the next block of that size takes it, so in steady state a loop runs its
// requests without a heap call for them. The shelves are bounded per size
// and in total: a burst's surplus goes back to the heap. What a loop keeps
// once it is quiet is less again: the shelf sweep (shelf_sweep.hpp) trims
// each shelf to a small reserve a while after a connection went quiet, so
// the blocks of a burst of handshakes are not held for the process's life.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::memory {

class BlockPool {
 public:
  static constexpr std::size_t kGrain = 64;
  // Larger blocks are rare (a few per connection, not per request).
  static constexpr std::size_t kLargest = 4096;
  // A busy loop has hundreds of exchanges in flight, each with its frames,
  // operations and buffers: the shelves hold a wave of them, so the next
  // wave finds its blocks there. The quiet sweep trims them afterwards.
  static constexpr std::size_t kSparesPerSize = 1024;
  static constexpr std::size_t kSpareBytesCap = 4 * 1024 * 1024;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool();

  // Blocks are aligned for any ordinary type (as malloc's); align above that
  // is honoured by the heap, and such a block may still be shelved.
  void* Allocate(std::size_t size, std::size_t align = alignof(std::max_align_t));
  // size is the one given to Allocate.
  void Free(void* block, std::size_t size) noexcept;

  std::size_t SpareBytes() const { return spareBytes_; }
  // Gives every shelf's spares beyond `keep` back to the heap; the bytes
  // given back.
  std::size_t Trim(std::size_t keep) noexcept;

 private:
  struct Spare {
    Spare* next;
  };
  struct Shelf {
    Spare* top = nullptr;
    std::uint32_t count = 0;
  };
  static constexpr std::size_t kShelves = kLargest / kGrain;

  Shelf shelves_[kShelves];
  std::size_t spareBytes_ = 0;
};

// The calling thread's pool. Safe during and after the thread's exit: once
// its pool is gone, blocks go straight to and from the heap.
void* AllocateBlock(std::size_t size, std::size_t align);
void FreeBlock(void* block, std::size_t size) noexcept;
// Trims the calling thread's pool to kReserve spares a shelf.
inline constexpr std::size_t kReserve = 8;
std::size_t TrimThreadPool() noexcept;

}  // namespace platform::memory
