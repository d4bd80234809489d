// Read before any Boost.Asio header (the build includes it first in every
// source): Asio's coroutine frames come from platform::memory's per-thread
// shelves instead of its own two-block cache, which holds no frame over about
// 1 KiB and frees one on every size mismatch.
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>

#include "platform/memory/frame_pool.hpp"

namespace boost::asio::detail {

#define TLSGATE_RECYCLE_ASIO_BLOCKS(Tag)                                               \
  template <>                                                                          \
  inline void* thread_info_base::allocate<thread_info_base::Tag>(                      \
      thread_info_base::Tag, thread_info_base*, std::size_t size, std::size_t align) { \
    return platform::memory::AllocateFrame(size, align);                               \
  }                                                                                    \
  template <>                                                                          \
  inline void thread_info_base::deallocate<thread_info_base::Tag>(                     \
      thread_info_base::Tag, thread_info_base*, void* pointer, std::size_t size) {     \
    platform::memory::FreeFrame(pointer, size);                                        \
  }

TLSGATE_RECYCLE_ASIO_BLOCKS(awaitable_frame_tag)
TLSGATE_RECYCLE_ASIO_BLOCKS(executor_function_tag)
TLSGATE_RECYCLE_ASIO_BLOCKS(cancellation_signal_tag)
TLSGATE_RECYCLE_ASIO_BLOCKS(parallel_group_tag)

#undef TLSGATE_RECYCLE_ASIO_BLOCKS

}  // namespace boost::asio::detail
