#include "platform/httpserver/tls_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http1/h1_server.hpp"
#include "platform/http2/h2_session.hpp"
#include "platform/log/log.hpp"
#include "platform/tls/accepted_socket.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;

namespace {

// The handshake against its deadline. The TLS layers wait on their socket
// inside the handshake, and that wait is what the deadline cancels.
task::Task<bool> handshakeWithin(tls::TlsStream& stream, std::chrono::milliseconds limit,
                                 std::string& error) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(stream.Executor(), limit);
  auto first =
      co_await (stream.Handshake(error) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 0) co_return std::get<0>(first);
  error = "handshake timed out";
  co_return false;
}

}  // namespace

task::Task<void> ServeTlsConnection(std::unique_ptr<tls::TlsStream> stream, http::Handler& handler,
                                    Limits limits) {
  std::string error;
  const bool shook = limits.handshakeTimeout.count() > 0
                         ? co_await handshakeWithin(*stream, limits.handshakeTimeout, error)
                         : co_await stream->Handshake(error);
  if (!shook) {
    if (tls::LooksLikePlainHttp(stream->FirstBytes())) {
      io::ErrorCode ec;
      co_await stream->WriteRaw(tls::kPlainHttpAnswer, ec);
      error = "client sent an HTTP request to an HTTPS server";
    }
    stream->Close();
    log::Print("http: TLS handshake error from " + stream->RemoteAddress() + ": " + error);
    co_return;
  }
  const bool h2 = stream->Alpn() == "h2";
  // The handshake's buffers are not needed until the client's first request.
  stream->Idle();
  // The protocol runs as a task of its own and this one ends, so a
  // long-lived connection holds no frame of the handshake.
  auto loop = stream->Executor();
  if (h2) {
    http2::Limits sessionLimits;
    sessionLimits.idleTimeout = limits.idleTimeout;
    task::SpawnOn(loop, http2::ServeSession(std::move(stream), handler, sessionLimits));
  } else {
    // A quiet HTTP/1 connection needs no task at all.
    http1::ServeDetached(std::move(stream), handler,
                         http1::Timeouts{limits.headerTimeout, limits.idleTimeout});
  }
}

}  // namespace platform::httpserver
