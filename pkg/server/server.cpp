/*
 * Assembles a gate's record and launches its serving task. New wires the router into the HTTPS
 * server, and StartServerTLS passes shared ownership of both to a spawned coroutine. A serving
 * error travels from there to HandleError.
 */
#include "pkg/server/server.hpp"

#include "pkg/helper/helper.hpp"
#include "platform/httpserver/tls_server.hpp"
#include "platform/log/log.hpp"
#include "platform/mux/router.hpp"
#include "platform/task/executor.hpp"

namespace pkg::server {

namespace {

// The brackets keep an IPv6 address's colons apart from the port's: "::1" and "443" give
// "[::1]:443", and an empty ip gives ":443".
std::string listenAddress(std::string_view ip, std::string_view port) {
  std::string address;
  if (ip.find(':') != std::string_view::npos) {
    address.append("[").append(ip).append("]");
  } else {
    address.append(ip);
  }
  address.append(":").append(port);
  return address;
}

// Holds the router too: the HTTPS server only refers to it.
platform::task::Task<void> serve(std::shared_ptr<platform::mux::Router> mux,
                                 std::shared_ptr<platform::httpserver::Server> https,
                                 std::string cert, std::string key) {
  std::string err = co_await https->ListenAndServeTLS(std::move(cert), std::move(key));
  // Serving never ends well, so even an empty text is a failure.
  pkg::helper::HandleError(pkg::helper::Error(std::move(err)), "StartTLS");
  (void)mux;
}

}  // namespace

std::shared_ptr<Server> New(std::string_view name, std::string_view port, std::string_view ip,
                            std::string_view tlsCert, std::string_view tlsKey) {
  auto server = std::make_shared<Server>();
  server->Name = name;
  server->Port = port;
  server->IP = ip;
  server->TLS.Cert = tlsCert;
  server->TLS.Key = tlsKey;
  // The router must exist before the next statement, which dereferences it.
  server->Mux = std::make_shared<platform::mux::Router>();
  server->HTTPserver =
      std::make_shared<platform::httpserver::Server>(listenAddress(ip, port), *server->Mux);
  return server;
}

void Server::StartServerTLS() {
  platform::log::Print("Starting server \"" + Name + "\" at port  " + Port + "\n");
  // The coroutine takes its arguments by value, so the pointers and file names stay alive in its
  // frame after this method returns.
  platform::task::Spawn(serve(Mux, HTTPserver, TLS.Cert, TLS.Key));
}

}  // namespace pkg::server
