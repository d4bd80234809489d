// One leased upstream connection for the length of an exchange, with the
// bytes read from it but not yet used (the answer head, then body bytes that
// came with it). Belongs to the exchange's task, on the lease's loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <string_view>

#include "platform/http1/h1_input_buffer.hpp"
#include "platform/httpclient/lease.hpp"
#include "platform/io/stream.hpp"
#include "platform/memory/block_pool.hpp"

namespace platform::httpclient {

using io::ErrorCode;
using task::Task;

// Reads from the upstream come in pieces of this size; the buffer grows past
// it only for a head that does not fit.
inline constexpr std::size_t kReadChunk = http1::InputBuffer::kInitialSize;

// The leased connection with the bytes read from it but not yet used.
struct UpstreamConn {
  // The read block comes from, and goes back to, a few spares kept per
  // thread: an exchange is one of these, and its block the largest thing it
  // would take from the heap.
  UpstreamConn();
  ~UpstreamConn();
  UpstreamConn(const UpstreamConn&) = delete;
  UpstreamConn& operator=(const UpstreamConn&) = delete;
  static void* operator new(std::size_t size) {
    return memory::AllocateBlock(size, alignof(UpstreamConn));
  }
  static void operator delete(void* block, std::size_t size) noexcept {
    memory::FreeBlock(block, size);
  }

  std::unique_ptr<Lease> lease;
  http1::InputBuffer buf;
  std::size_t received = 0;  // answer bytes read in all

  std::size_t Buffered() const { return buf.Size(); }
  std::string_view View() const { return buf.View(); }
  void Consume(std::size_t n) { buf.Consume(n); }

  // Reads more bytes into the buffer, growing it up to limit. Returns false
  // with ec set at the end of the stream or on failure (no_buffer_space when
  // the buffer is full at limit), or with *timedOut set when deadline
  // expired first.
  Task<bool> Fill(std::size_t limit, ErrorCode& ec, boost::asio::steady_timer* deadline = nullptr,
                  bool* timedOut = nullptr);
};

}  // namespace platform::httpclient
