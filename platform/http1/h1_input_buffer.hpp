// The read buffer of one HTTP/1 connection, either side (the server's
// client connection, the upstream client's leased one): one block, allocated
// when bytes are expected and released when the connection goes idle, grown
// only while a head does not fit (up to the head limit). Bytes [begin, end)
// are received and not yet consumed; growing does not zero the block. Owned
// by the connection's task.
#pragma once

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::http1 {

class InputBuffer {
 public:
  static constexpr std::size_t kInitialSize = 16 * 1024;

  std::string_view View() const { return {data_.get() + begin_, end_ - begin_}; }
  // The same bytes, for a parser that works on them in place.
  std::span<char> Bytes() { return {data_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  bool Empty() const { return begin_ == end_; }
  std::size_t Capacity() const { return capacity_; }

  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Free room after the received bytes, made by moving them to the front or
  // by growing the block up to `max`. Empty when the block is full at `max`.
  std::span<char> Space(std::size_t max) {
    if (!data_) {
      capacity_ = kInitialSize < max ? kInitialSize : max;
      data_.reset(new char[capacity_]);
    }
    if (end_ == capacity_ && begin_ > 0) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_ && capacity_ < max) {
      std::size_t grown = capacity_ * 2 < max ? capacity_ * 2 : max;
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), data_.get(), end_);
      data_ = std::move(bigger);
      capacity_ = grown;
    }
    return {data_.get() + end_, capacity_ - end_};
  }

  void Commit(std::size_t n) { end_ += n; }

  // Gives the block back when nothing is left in it.
  void Release() {
    if (!Empty()) return;
    data_.reset();
    capacity_ = 0;
  }

  std::string TakeRest() {
    std::string rest(View());
    begin_ = end_ = 0;
    return rest;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace platform::http1
