// A connection in memory for the tests and fuzz targets that drive a
// protocol layer without a socket. The peer's bytes are either scripted up
// front (the layer reads them in slices of a chosen size, then the end of
// the stream) or fed while the layer runs (the peer holds its end open, the
// test appends and calls Changed). What the layer writes is collected, and
// a write can be made to wait until the test has taken it away. One read or
// one write can be made to fail (the fail-matrix style: run a scenario once
// for each read and each write failing in turn). The state lives in a Wire
// the test keeps, so it outlives the stream, which the layer under test may
// own and destroy. One loop thread.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/io/stream.hpp"

namespace platform::memtest {

using task::Task;

struct Wire {
  Wire() = default;
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  std::string input;            // what the peer sends; may grow while the layer runs
  std::size_t slice = 1 << 20;  // at most this much per read
  int failRead = 0;             // the read (from 1) that fails; 0: none
  int failWrite = 0;            // the write (from 1) that fails; 0: none
  // At the end of input: false gives the end of the stream, true waits (for
  // more input, a Close or a cancellation) like a peer that keeps its end
  // open.
  bool holdAtEnd = false;
  // A write waits while this much output is there (until the test takes it
  // and calls Changed), like a peer that reads slowly.
  std::size_t outputLimit = SIZE_MAX;
  std::string remote = "192.0.2.1:1234";

  std::string output;     // what was written and not taken by the test
  std::size_t taken = 0;  // how much of input has been read
  int reads = 0;
  int writes = 0;
  int idleCalls = 0;
  bool closed = false;
  bool failed = false;  // the injected failure happened

  std::size_t Unread() const { return input.size() - taken; }
  // Wakes a read or write of the stream waiting on the wire, after the test
  // has added input, taken output or changed holdAtEnd.
  void Changed() {
    ++changes;
    if (auto timer = waker.lock()) timer->cancel();
  }

  // The stream's timer, watched (not owned) so that neither the stream nor
  // the wire needs to outlive the other; a wait ends when changes moves.
  std::weak_ptr<boost::asio::steady_timer> waker;
  std::uint64_t changes = 0;
};

class MemoryStream final : public io::Stream {
 public:
  MemoryStream(boost::asio::any_io_executor ex, Wire& wire)
      : ex_(ex),
        wire_(wire),
        waker_(std::make_shared<boost::asio::steady_timer>(
            ex, boost::asio::steady_timer::time_point::max())) {
    wire_.waker = waker_;
  }

  Task<std::size_t> ReadSome(std::span<char> into, io::ErrorCode& ec) override {
    ec.clear();
    if (wire_.closed) {
      ec = boost::asio::error::bad_descriptor;
      co_return 0;
    }
    if (++wire_.reads == wire_.failRead) {
      wire_.failed = true;
      ec = boost::asio::error::connection_reset;
      co_return 0;
    }
    // Each wait's result goes through a variable: g++ 12 built
    // `if (!co_await ...) co_return` in these loops into a trap.
    while (wire_.Unread() == 0) {
      if (!wire_.holdAtEnd) {
        ec = boost::asio::error::eof;
        co_return 0;
      }
      bool changed = co_await waitForChange(ec);
      if (!changed) co_return 0;
    }
    std::size_t n = std::min({into.size(), wire_.slice, wire_.Unread()});
    std::memcpy(into.data(), wire_.input.data() + wire_.taken, n);
    wire_.taken += n;
    if (wire_.Unread() == 0) {
      // Fed input would otherwise grow without end.
      wire_.input.clear();
      wire_.taken = 0;
    }
    co_return n;
  }

  Task<void> Write(std::span<const boost::asio::const_buffer> pieces, io::ErrorCode& ec) override {
    ec.clear();
    if (wire_.closed) {
      ec = boost::asio::error::bad_descriptor;
      co_return;
    }
    if (++wire_.writes == wire_.failWrite) {
      wire_.failed = true;
      ec = boost::asio::error::broken_pipe;
      co_return;
    }
    for (const auto& p : pieces) wire_.output.append(static_cast<const char*>(p.data()), p.size());
    while (wire_.output.size() >= wire_.outputLimit) {
      bool changed = co_await waitForChange(ec);
      if (!changed) co_return;
    }
  }
  using io::Stream::Write;

  Task<void> WaitReadable(io::ErrorCode& ec) override {
    ec.clear();
    while (wire_.Unread() == 0 && wire_.holdAtEnd) {
      bool changed = co_await waitForChange(ec);
      if (!changed) co_return;
    }
  }
  bool PeerClosed() override { return !wire_.holdAtEnd && wire_.Unread() == 0; }
  void Idle() override { ++wire_.idleCalls; }
  void Close() override {
    wire_.closed = true;
    waker_->cancel();
  }
  const std::string& RemoteAddress() const override { return wire_.remote; }
  boost::asio::any_io_executor Executor() override { return ex_; }

 private:
  // False with ec set when the wait ended without a change: the stream was
  // closed (bad_descriptor) or the wait cancelled (operation_aborted).
  Task<bool> waitForChange(io::ErrorCode& ec) {
    std::uint64_t before = wire_.changes;
    io::ErrorCode ignored;
    co_await waker_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (wire_.closed) {
      ec = boost::asio::error::bad_descriptor;
      co_return false;
    }
    if (wire_.changes == before) {
      ec = boost::asio::error::operation_aborted;
      co_return false;
    }
    co_return true;
  }

  boost::asio::any_io_executor ex_;
  Wire& wire_;
  std::shared_ptr<boost::asio::steady_timer> waker_;
};

}  // namespace platform::memtest
