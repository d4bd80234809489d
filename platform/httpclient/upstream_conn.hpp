// One leased upstream connection for the length of an exchange, with the
// bytes read from it but not yet used (the answer head, then body bytes that
// came with it). Belongs to the exchange's task, on the lease's loop.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/httpclient/lease.hpp"
#include "platform/io/stream.hpp"

namespace platform::httpclient {

using io::ErrorCode;
using task::Task;

// Reads from the upstream come in pieces of this size; the buffer grows past
// it only for a head that does not fit.
inline constexpr std::size_t kReadChunk = 16384;

// Bytes that are written before they are read, so growing them does not
// zero them first (a vector would clear 16 KiB per exchange).
class ReadBuffer {
 public:
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // Keeps the first min(size(), n) bytes.
  void resize(std::size_t n) {
    auto grown = std::make_unique_for_overwrite<char[]>(n);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), std::min(size_, n));
    bytes_ = std::move(grown);
    size_ = n;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// The leased connection with the bytes read from it but not yet used.
struct Conn {
  std::unique_ptr<Lease> lease;
  ReadBuffer buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t received = 0;  // answer bytes read in all

  std::size_t Buffered() const { return end - begin; }
  std::string_view View() const { return {buf.data() + begin, end - begin}; }
  void Consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }

  // Reads more bytes into the buffer, growing it up to limit. Returns false
  // with ec set at the end of the stream or on failure.
  Task<bool> Fill(std::size_t limit, ErrorCode& ec, boost::asio::steady_timer* deadline = nullptr,
                  bool* timedOut = nullptr);
};

}  // namespace platform::httpclient
