// A connection in memory for the tests that drive a protocol layer without a
// socket: the peer's bytes are scripted, handed out in slices of a chosen
// size; what the layer writes is collected; one read or one write can be
// made to fail (the fail-matrix style: run a scenario once for each read and
// each write failing in turn). The state lives in a Wire the test keeps, so
// it outlives the stream, which the layer under test may own and destroy.
#pragma once

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "platform/io/stream.hpp"

namespace platform::memtest {

using task::Task;

struct Wire {
  std::string input;            // what the peer sends
  std::size_t slice = 1 << 20;  // at most this much per read
  int failRead = 0;             // the read (from 1) that fails; 0: none
  int failWrite = 0;            // the write (from 1) that fails; 0: none
  // At the end of input: false gives the end of the stream, true waits (for
  // a Close or a cancellation) like a peer that has nothing more to say.
  bool holdAtEnd = false;

  std::string output;  // what was written
  int reads = 0;
  int writes = 0;
  bool closed = false;
  bool failed = false;  // the injected failure happened
};

class MemoryStream final : public io::Stream {
 public:
  MemoryStream(boost::asio::any_io_executor ex, Wire& wire) : ex_(ex), wire_(wire), hold_(ex) {}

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
    if (pos_ == wire_.input.size()) {
      if (wire_.holdAtEnd) {
        hold_.expires_at(boost::asio::steady_timer::time_point::max());
        co_await hold_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        ec = wire_.closed ? boost::asio::error::bad_descriptor
                          : boost::asio::error::operation_aborted;
      } else {
        ec = boost::asio::error::eof;
      }
      co_return 0;
    }
    std::size_t n = std::min({into.size(), wire_.slice, wire_.input.size() - pos_});
    std::memcpy(into.data(), wire_.input.data() + pos_, n);
    pos_ += n;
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
  }
  using io::Stream::Write;

  Task<void> WaitReadable(io::ErrorCode& ec) override {
    ec.clear();
    co_return;
  }
  bool PeerClosed() override { return !wire_.holdAtEnd && pos_ == wire_.input.size(); }
  void Close() override {
    wire_.closed = true;
    hold_.cancel();
  }
  const std::string& RemoteAddress() const override { return remote_; }
  boost::asio::any_io_executor Executor() override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  Wire& wire_;
  boost::asio::steady_timer hold_;
  std::size_t pos_ = 0;
  std::string remote_ = "192.0.2.1:1234";
};

}  // namespace platform::memtest
