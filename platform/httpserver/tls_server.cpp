/*
 * Opens the port, loads the certificate, then turns each accepted socket into a TLS stream served
 * by a task of its own. Set-up stops at the first step that fails and returns that step's error
 * text. The TLS context, the limits and the optional connection cap are built once and shared by
 * all connections through the accept callback.
 */
#include "platform/httpserver/tls_server.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/httpserver/connection_cap.hpp"
#include "platform/httpserver/listener.hpp"
#include "platform/httpserver/tls_connection.hpp"
#include "platform/tls/key_pair.hpp"
#include "platform/tls/server_context.hpp"
#include "platform/tls/tls_stream.hpp"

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
  // Accepting can run for the life of the process, so this frame's key pair is dropped once the
  // context exists.
  loaded = {};

  http::Handler& handler = handler_;
  const Limits limits = limits_;
  std::shared_ptr<ConnectionCap> cap;
  if (limits.maxConnections > 0)
    cap = std::make_shared<ConnectionCap>(co_await boost::asio::this_coro::executor,
                                          limits.maxConnections);
  AcceptOptions options;
  options.keepDescriptorReserve = true;
  // A raw pointer is enough: the local cap outlives the awaited loop. It is null when
  // maxConnections is zero.
  options.cap = cap.get();
  co_return co_await AcceptLoop(
      *listened.acceptor,
      [context, &handler, limits, cap](boost::asio::ip::tcp::socket socket) {
        // Made here, before the task exists, so the task's frame holds only
        // the stream. Nothing else touches the new socket yet.
        std::unique_ptr<tls::TlsStream> stream = tls::NewServerStream(*context, std::move(socket));
        if (!stream) return;
        if (cap) stream = cap->Count(std::move(stream));
        // Taken before the call, because argument order is unspecified and the stream might
        // already be moved from.
        auto loop = stream->Executor();
        task::SpawnOn(loop, ServeTlsConnection(std::move(stream), handler, limits));
      },
      options);
}

}  // namespace platform::httpserver
