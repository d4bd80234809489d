// A bounded FIFO of bytes: one per direction of an HTTP/2 stream (the request
// body waiting for the handler, the answer body waiting for the client's
// window). Storage is taken on the first push and grows up to the bound, so a
// short body costs a short buffer; Release gives it back. Owned by its
// exchange; used only on the connection's loop thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>

namespace platform::http2 {

class ByteQueue {
 public:
  explicit ByteQueue(std::size_t limit) : limit_(limit) {}

  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return begin_ == end_; }
  std::size_t room() const { return limit_ - size(); }
  std::size_t limit() const { return limit_; }

  // Appends as much of bytes as fits; returns how much that was.
  std::size_t Push(std::span<const char> bytes) {
    std::size_t n = std::min(bytes.size(), room());
    if (n == 0) return 0;
    if (end_ + n > capacity_) makeRoom(n);
    std::memcpy(data_.get() + end_, bytes.data(), n);
    end_ += n;
    return n;
  }

  // Moves up to into.size() bytes out; returns how many.
  std::size_t Pop(std::span<char> into) {
    std::size_t n = std::min(into.size(), size());
    if (n == 0) return 0;
    std::memcpy(into.data(), data_.get() + begin_, n);
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
    return n;
  }

  // Drops the contents and the storage.
  void Release() {
    data_.reset();
    capacity_ = begin_ = end_ = 0;
  }

 private:
  void makeRoom(std::size_t n) {
    std::size_t used = size();
    if (used + n <= capacity_) {
      std::memmove(data_.get(), data_.get() + begin_, used);
    } else {
      // Grow geometrically from a small first block, never past the bound.
      std::size_t want = std::max<std::size_t>(capacity_ * 2, 4096);
      while (want < used + n) want *= 2;
      want = std::min(want, limit_);
      auto bigger = std::make_unique_for_overwrite<char[]>(want);
      if (used) std::memcpy(bigger.get(), data_.get() + begin_, used);
      data_ = std::move(bigger);
      capacity_ = want;
    }
    begin_ = 0;
    end_ = used;
  }

  std::unique_ptr<char[]> data_;
  std::size_t limit_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform::http2
