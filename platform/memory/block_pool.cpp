#include "platform/memory/block_pool.hpp"

#include <cstdlib>
#include <new>

namespace platform::memory {

namespace {

constexpr std::size_t shelfOf(std::size_t size) {
  return (size - 1) / BlockPool::kGrain;
}

void* heapBlock(std::size_t size, std::size_t align) {
  void* block = nullptr;
  if (align <= alignof(std::max_align_t))
    block = std::malloc(size);
  else
    block = std::aligned_alloc(align, (size + align - 1) / align * align);
  if (!block) throw std::bad_alloc();
  return block;
}

}  // namespace

BlockPool::~BlockPool() {
  for (Shelf& shelf : shelves_) {
    while (Spare* spare = shelf.top) {
      shelf.top = spare->next;
      std::free(spare);
    }
  }
}

void* BlockPool::Allocate(std::size_t size, std::size_t align) {
  if (size == 0) size = 1;
  if (size > kLargest) return heapBlock(size, align);
  const std::size_t index = shelfOf(size);
  Shelf& shelf = shelves_[index];
  // Alignments are powers of two: a mask, not a division.
  if (Spare* spare = shelf.top;
      spare && (reinterpret_cast<std::uintptr_t>(spare) & (align - 1)) == 0) {
    shelf.top = spare->next;
    --shelf.count;
    spareBytes_ -= (index + 1) * kGrain;
    return spare;
  }
  // Allocated at the shelf's full size, so that any block of this size fits
  // it when it comes back.
  return heapBlock((index + 1) * kGrain, align);
}

void BlockPool::Free(void* block, std::size_t size) noexcept {
  if (!block) return;
  if (size == 0) size = 1;
  if (size <= kLargest) {
    const std::size_t index = shelfOf(size);
    const std::size_t bytes = (index + 1) * kGrain;
    Shelf& shelf = shelves_[index];
    if (shelf.count < kSparesPerSize && spareBytes_ + bytes <= kSpareBytesCap) {
      shelf.top = new (block) Spare{shelf.top};
      ++shelf.count;
      spareBytes_ += bytes;
      return;
    }
  }
  std::free(block);
}

std::size_t BlockPool::Trim(std::size_t keep) noexcept {
  std::size_t given = 0;
  for (std::size_t index = 0; index < kShelves; ++index) {
    Shelf& shelf = shelves_[index];
    for (; shelf.count > keep; --shelf.count) {
      Spare* spare = shelf.top;
      shelf.top = spare->next;
      std::free(spare);
      given += (index + 1) * kGrain;
    }
  }
  spareBytes_ -= given;
  return given;
}

namespace {

// The pool's own destructor runs at thread exit; blocks freed after it (by
// other thread-local or static destructors) go to the heap.
thread_local bool poolGone = false;

struct ThreadPool {
  BlockPool pool;
  ~ThreadPool() { poolGone = true; }
};

thread_local ThreadPool threadPool;

}  // namespace

void* AllocateBlock(std::size_t size, std::size_t align) {
  if (poolGone) return heapBlock(size == 0 ? 1 : size, align);
  return threadPool.pool.Allocate(size, align);
}

void FreeBlock(void* block, std::size_t size) noexcept {
  if (poolGone) {
    std::free(block);
    return;
  }
  threadPool.pool.Free(block, size);
}

std::size_t TrimThreadPool() noexcept {
  if (poolGone) return 0;
  return threadPool.pool.Trim(kReserve);
}

}  // namespace platform::memory
