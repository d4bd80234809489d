// A Stream over a plain TCP socket. Owned by the task that serves the
// connection; used only on its socket's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/io/draining_receive.hpp"
#include "platform/io/stream.hpp"

namespace platform::io {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket socket);
  // A socket already set up, whose peer is given (or of no interest): costs
  // no system call, as an upstream connection is wrapped anew per exchange.
  TcpStream(boost::asio::ip::tcp::socket socket, std::string remote)
      : socket_(std::move(socket)), remote_(std::move(remote)) {}

  Task<std::size_t> ReadSome(std::span<char> into, ErrorCode& ec) override;
  Task<void> Write(std::span<const boost::asio::const_buffer> pieces, ErrorCode& ec) override;
  using Stream::Write;
  Task<void> WaitReadable(ErrorCode& ec) override;
  bool PeerClosed() override;
  void Close() override;
  const std::string& RemoteAddress() const override { return remote_; }
  boost::asio::any_io_executor Executor() override { return socket_.get_executor(); }

  boost::asio::ip::tcp::socket* ReadableSocket() override { return &socket_; }

  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  // ReadSome and Write in halves, for a caller that awaits in its own frame
  // and so spares a coroutine per exchange: what the socket gives or takes
  // right now (ReadNow sets would_block when nothing is there, and WriteNow
  // returns how much went), then the read's wait for more.
  std::size_t ReadNow(std::span<char> into, ErrorCode& ec);
  auto AsyncRead(std::span<char> into, ErrorCode& ec) {
    return AsyncReceiveDraining(socket_, boost::asio::buffer(into.data(), into.size()),
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  std::size_t WriteNow(std::span<const boost::asio::const_buffer> pieces, ErrorCode& ec);

 private:
  boost::asio::ip::tcp::socket socket_;
  std::string remote_;
  // The socket reports its peer's end, which reads that tell the reactor
  // they drained it need (io::AsyncReceiveDraining).
  bool drainingPrepared_ = false;
};

// "ip:port" with IPv6 addresses in brackets; empty when the socket has no peer.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// True when the peer has ended the stream on this socket and nothing is left
// to read (a non-blocking peek).
bool SocketPeerClosed(int fd);

}  // namespace platform::io
