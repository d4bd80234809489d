// A bounded FIFO of bytes: one per direction of an HTTP/2 stream (the request
// body waiting for the handler, the answer body waiting for the client's
// window). Storage is taken on the first push and grows up to the bound, so a
// short body costs a short buffer; Release gives it back. The first blocks
// are the loop's recycled ones (most answers fit the first). Owned by its
// exchange; used only on the connection's loop thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "platform/memory/block_pool.hpp"

namespace platform::http2 {

class ByteQueue {
 public:
  explicit ByteQueue(std::size_t limit) : limit_(limit) {}
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { Release(); }

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t room() const { return limit_ - size(); }
  std::size_t limit() const { return limit_; }

  // Appends as much of bytes as fits; returns how much that was.
  std::size_t Push(std::span<const char> bytes) {
    std::size_t n = std::min(bytes.size(), room());
    if (n == 0) return 0;
    if (end_ + n > capacity_) makeRoom(n);
    std::memcpy(data_ + end_, bytes.data(), n);
    end_ += n;
    return n;
  }

  // Moves up to into.size() bytes out; returns how many.
  std::size_t Pop(std::span<char> into) {
    std::size_t n = std::min(into.size(), size());
    if (n == 0) return 0;
    std::memcpy(into.data(), data_ + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

  // Drops the contents and the storage.
  void Release() {
    if (data_) memory::FreeBlock(data_, capacity_);
    data_ = nullptr;
    capacity_ = begin_ = end_ = 0;
  }

 private:
  void makeRoom(std::size_t n) {
    std::size_t used = size();
    if (used + n <= capacity_) {
      std::memmove(data_, data_ + begin_, used);
    } else {
      // Grow geometrically from a first block no larger than the first
      // bytes need (most answers are small, and many are queued on a loop at
      // once), never past the bound.
      constexpr std::size_t kFirst = 256;
      std::size_t want = capacity_ ? capacity_ * 2 : std::max(kFirst, n);
      while (want < used + n) want *= 2;
      want = std::min(want, limit_);
      auto* bigger = static_cast<char*>(memory::AllocateBlock(want, 1));
      if (used) std::memcpy(bigger, data_ + begin_, used);
      std::swap(data_, bigger);
      if (bigger) memory::FreeBlock(bigger, capacity_);
      capacity_ = want;
    }
    begin_ = 0;
    end_ = used;
  }

  char* data_ = nullptr;
  std::size_t limit_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform::http2
