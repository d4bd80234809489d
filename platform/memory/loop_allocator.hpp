// A standard allocator over the calling thread's block pool, for what a
// connection fills and empties request after request (an HTTP/2 session's
// list of open streams, the readiness watch of a parked upstream
// connection): the storage goes back to the loop's shelves, not to the
// heap, and the next one takes it from there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <utility>

#include "platform/memory/block_pool.hpp"

namespace platform::memory {

template <class T>
struct LoopAllocator {
  using value_type = T;

  LoopAllocator() = default;
  template <class U>
  LoopAllocator(const LoopAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(AllocateBlock(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { FreeBlock(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const LoopAllocator<U>&) const {
    return true;
  }
};

// A completion token whose operation is allocated by LoopAllocator: Asio's
// own cache keeps two operation blocks per thread, fewer than a loop has
// pending at once (a read on every connection, a watch on every parked one).
template <class Token>
auto OnLoopMemory(Token&& token) {
  return boost::asio::bind_allocator(LoopAllocator<char>{}, std::forward<Token>(token));
}

// Posts handler to loop with its memory from LoopAllocator. Through the
// type-erased executor the handler's allocator is not used, and the post
// would take Asio's cache or the heap: the loop's own executor is used where
// loop is one.
template <class Handler>
void PostOnLoop(const boost::asio::any_io_executor& loop, Handler&& handler) {
  if (auto* own = loop.target<boost::asio::io_context::executor_type>())
    boost::asio::post(*own, OnLoopMemory(std::forward<Handler>(handler)));
  else
    boost::asio::post(loop, std::forward<Handler>(handler));
}

}  // namespace platform::memory
