#include "platform/httpserver/tls_connection.hpp"

#include "platform/http1/h1_server.hpp"
#include "platform/http2/h2_session.hpp"
#include "platform/log/log.hpp"
#include "platform/tls/tls_stream.hpp"

namespace platform::httpserver {

task::Task<void> ServeTlsConnection(std::shared_ptr<const tls::ServerContext> context,
                                    boost::asio::ip::tcp::socket socket, http::Handler& handler) {
  std::unique_ptr<tls::TlsStream> stream = tls::NewServerStream(*context, std::move(socket));
  // The session holds its own reference to what it needs.
  context.reset();
  if (!stream) co_return;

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
  if (h2) {
    co_await http2::ServeSession(std::move(stream), handler);
  } else {
    co_await http1::ServeConnection(std::move(stream), handler);
  }
}

}  // namespace platform::httpserver
