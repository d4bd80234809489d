// A connected byte stream: a plain TCP socket or a TLS session over one. The
// HTTP/1 and HTTP/2 layers and the tunnel talk to the client through this
// interface, so they never know which one they have. A stream belongs to one
// task (and so one loop thread) at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <span>
#include <string>

#include "platform/task/executor.hpp"

namespace platform::io {

using ErrorCode = boost::system::error_code;
using task::Task;

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte. At the end of the stream or on failure it returns
  // 0 and sets ec (boost::asio::error::eof for an orderly end).
  virtual Task<std::size_t> ReadSome(std::span<char> into, ErrorCode& ec) = 0;

  // Writes every byte of every piece in order, or fails with ec.
  virtual Task<void> Write(std::span<const boost::asio::const_buffer> pieces, ErrorCode& ec) = 0;

  // Completes once a read would not block (data, the end, or an error is
  // waiting). Used to notice a client that goes away while its request is
  // being served.
  virtual Task<void> WaitReadable(ErrorCode& ec) = 0;

  // True when the peer has ended the stream and no byte is left to read.
  // Never blocks.
  virtual bool PeerClosed() = 0;

  // Called when the connection goes idle between requests, so that a TLS
  // stream can give its buffers back.
  virtual void Idle() {}

  // Closes the stream at once; pending operations end with an error.
  // Safe to call more than once.
  virtual void Close() = 0;

  // The peer's address as "ip:port", IPv6 addresses in brackets.
  virtual const std::string& RemoteAddress() const = 0;

  virtual boost::asio::any_io_executor Executor() = 0;

  // The socket whose readability is this stream's readability right now
  // (nothing is buffered above it), or null. Lets a quiet connection wait
  // with a plain completion handler instead of a coroutine of its own.
  virtual boost::asio::ip::tcp::socket* ReadableSocket() { return nullptr; }

  // Whether a wait on ReadableSocket() may read the socket's first bytes
  // itself, into room of its own, and hand them over with TakeRead: the
  // wait then costs no read of its own besides the stream's.
  virtual bool TakesReads() const { return false; }
  // Bytes read from ReadableSocket() while nothing was buffered above it;
  // they come before anything the stream reads next. Only where TakesReads.
  virtual void TakeRead(std::span<const char> bytes) { (void)bytes; }

  Task<void> Write(std::string_view bytes, ErrorCode& ec) {
    boost::asio::const_buffer one(bytes.data(), bytes.size());
    co_await Write(std::span<const boost::asio::const_buffer>(&one, 1), ec);
  }
};

}  // namespace platform::io
