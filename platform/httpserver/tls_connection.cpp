#include "platform/httpserver/tls_connection.hpp"

#include "platform/http1/h1_server.hpp"
#include "platform/http2/h2_session.hpp"
#include "platform/log/log.hpp"
#include "platform/tls/accepted_socket.hpp"

namespace platform::httpserver {

task::Task<void> ServeTlsConnection(std::unique_ptr<tls::TlsStream> stream,
                                    http::Handler& handler) {
  std::string error;
  if (!co_await stream->Handshake(error)) {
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
    task::SpawnOn(loop, http2::ServeSession(std::move(stream), handler));
  } else {
    // A quiet HTTP/1 connection needs no task at all.
    http1::ServeDetached(std::move(stream), handler);
  }
}

}  // namespace platform::httpserver
