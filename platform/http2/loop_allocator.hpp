// A standard allocator over the calling thread's block pool, for the small
// containers a connection fills and empties request after request (its list
// of open streams): their storage goes back to the loop's shelves, not to
// the heap, and the next connection's list takes it from there.
#pragma once

#include <cstddef>

#include "platform/memory/block_pool.hpp"

namespace platform::http2 {

template <class T>
struct LoopAllocator {
  using value_type = T;

  LoopAllocator() = default;
  template <class U>
  LoopAllocator(const LoopAllocator<U>&) {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(memory::AllocateBlock(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { memory::FreeBlock(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const LoopAllocator<U>&) const {
    return true;
  }
};

}  // namespace platform::http2
