#include "platform/io/tcp_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/io/draining_receive.hpp"
#include "platform/memory/loop_allocator.hpp"

namespace platform::io {

namespace asio = boost::asio;

std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; show them as
  // the IPv4 address they are.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  std::string host = address.to_string();
  // Brackets keep the address's own colons apart from the one before the port; a mapped address is
  // IPv4 by now.
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

bool SocketPeerClosed(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return true;
  // Having no data yet means the peer is still there; other errors, such as a reset, count as
  // closed.
  return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  auto endpoint = socket_.remote_endpoint(ec);
  // If the peer is already gone, remote_ stays empty and construction still succeeds.
  if (!ec) remote_ = FormatEndpoint(endpoint);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

std::size_t TcpStream::ReadNow(std::span<char> into, ErrorCode& ec) {
  ec.clear();
  return ReceiveDrainingNow(socket_, asio::buffer(into.data(), into.size()), ec,
                            {.prepare = !std::exchange(drainingPrepared_, true)});
}

Task<std::size_t> TcpStream::ReadSome(std::span<char> into, ErrorCode& ec) {
  // What is there already is taken at once; only then is it waited for.
  std::size_t n = ReadNow(into, ec);
  if (ec == asio::error::would_block) n = co_await AsyncRead(into, ec);
  if (!ec && n == 0) ec = asio::error::eof;
  co_return ec ? 0 : n;
}

namespace {

// Sends what the socket takes right now, never waiting; 0 with ec clear when
// it takes nothing.
std::size_t SendNow(int fd, std::span<const asio::const_buffer> pieces, ErrorCode& ec) {
  constexpr std::size_t kMaxPieces = 16;  // more go out on the next call
  std::array<iovec, kMaxPieces> iov;
  const std::size_t count = std::min(pieces.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i)
    iov[i] = {const_cast<void*>(pieces[i].data()), pieces[i].size()};
  msghdr message{};
  message.msg_iov = iov.data();
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent >= 0) return static_cast<std::size_t>(sent);
  if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
  return 0;
}

}  // namespace

std::size_t TcpStream::WriteNow(std::span<const asio::const_buffer> pieces, ErrorCode& ec) {
  ec.clear();
  return SendNow(socket_.native_handle(), pieces, ec);
}

Task<void> TcpStream::Write(std::span<const asio::const_buffer> pieces, ErrorCode& ec) {
  // A request or an answer mostly fits the socket's send buffer: sent at
  // once, it costs neither an operation nor a round through the loop.
  std::size_t sent = WriteNow(pieces, ec);
  if (ec) co_return;
  while (!pieces.empty() && sent >= pieces.front().size()) {
    sent -= pieces.front().size();
    pieces = pieces.subspan(1);
  }
  if (pieces.empty()) co_return;
  // The rest waits for room, from the first piece's unsent bytes on.
  std::vector<asio::const_buffer> rest(pieces.begin(), pieces.end());
  rest.front() += sent;
  co_await asio::async_write(socket_, rest,
                             memory::OnLoopMemory(asio::redirect_error(asio::use_awaitable, ec)));
}

Task<void> TcpStream::WaitReadable(ErrorCode& ec) {
  ec.clear();
  co_await socket_.async_wait(asio::socket_base::wait_read,
                              memory::OnLoopMemory(asio::redirect_error(asio::use_awaitable, ec)));
}

bool TcpStream::PeerClosed() {
  return SocketPeerClosed(socket_.native_handle());
}

void TcpStream::Close() {
  ErrorCode ec;
  // This test makes a second call do nothing. A shutdown error is ignored so that the descriptor
  // is still closed.
  if (socket_.is_open()) {
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
  }
}

}  // namespace platform::io
