#include "platform/httpserver/tls_server.hpp"

#include "platform/httpserver/listener.hpp"
#include "platform/httpserver/tls_connection.hpp"
#include "platform/tls/key_pair.hpp"
#include "platform/tls/server_context.hpp"

namespace platform::httpserver {

Server::Server(std::string address, http::Handler& handler)
    : address_(std::move(address)), handler_(handler) {}

task::Task<std::string> Server::ListenAndServeTLS(std::string certFile, std::string keyFile) {
  ListenResult listened = Listen(address_);
  if (!listened.acceptor) co_return listened.error;

  tls::KeyPairResult loaded = tls::LoadX509KeyPair(certFile, keyFile);
  if (!loaded.error.empty()) co_return loaded.error;
  std::string error;
  std::shared_ptr<const tls::ServerContext> context = tls::ServerContext::New(loaded.pair, error);
  if (!context) co_return error;
  loaded = {};

  http::Handler& handler = handler_;
  co_return co_await AcceptLoop(
      *listened.acceptor, [context, &handler](boost::asio::ip::tcp::socket socket) {
        auto loop = socket.get_executor();
        task::SpawnOn(loop, ServeTlsConnection(context, std::move(socket), handler));
      });
}

}  // namespace platform::httpserver
