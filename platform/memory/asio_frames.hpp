// Read before any Boost.Asio header (the build includes it first in every
// source): Asio's coroutine frames, posted functions, cancellation slots and
// parallel groups come from platform::memory's per-thread shelves instead of
// its own cache of two blocks per purpose, which holds none over about 1 KiB
// and frees one on every size mismatch. (Its handler blocks keep that cache:
// Asio itself uses that purpose before this header could take it over.)
#pragma once

#include <boost/asio/detail/thread_info_base.hpp>

#include "platform/memory/block_pool.hpp"

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base*, std::size_t size, std::size_t align) {
  return platform::memory::AllocateBlock(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base*, void* pointer, std::size_t size) {
  platform::memory::FreeBlock(pointer, size);
}

template <>
inline void* thread_info_base::allocate<thread_info_base::executor_function_tag>(
    thread_info_base::executor_function_tag, thread_info_base*, std::size_t size,
    std::size_t align) {
  return platform::memory::AllocateBlock(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::executor_function_tag>(
    thread_info_base::executor_function_tag, thread_info_base*, void* pointer, std::size_t size) {
  platform::memory::FreeBlock(pointer, size);
}

template <>
inline void* thread_info_base::allocate<thread_info_base::cancellation_signal_tag>(
    thread_info_base::cancellation_signal_tag, thread_info_base*, std::size_t size,
    std::size_t align) {
  return platform::memory::AllocateBlock(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::cancellation_signal_tag>(
    thread_info_base::cancellation_signal_tag, thread_info_base*, void* pointer, std::size_t size) {
  platform::memory::FreeBlock(pointer, size);
}

template <>
inline void* thread_info_base::allocate<thread_info_base::parallel_group_tag>(
    thread_info_base::parallel_group_tag, thread_info_base*, std::size_t size, std::size_t align) {
  return platform::memory::AllocateBlock(size, align);
}

template <>
inline void thread_info_base::deallocate<thread_info_base::parallel_group_tag>(
    thread_info_base::parallel_group_tag, thread_info_base*, void* pointer, std::size_t size) {
  platform::memory::FreeBlock(pointer, size);
}

}  // namespace boost::asio::detail
