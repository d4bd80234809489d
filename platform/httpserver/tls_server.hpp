// An HTTPS server: listens on one address, terminates TLS with one
// certificate chain, and serves every connection as HTTP/2 or HTTP/1.x as
// ALPN decides, handing each request to one handler. Created once at
// start-up and kept until the process ends; ListenAndServeTLS runs on one
// task, and each connection on a task of its own on its socket's loop.
#pragma once

#include <string>

#include "platform/http/handler.hpp"
#include "platform/httpserver/limits.hpp"
#include "platform/task/executor.hpp"

namespace platform::httpserver {

class Server {
 public:
  // The handler must outlive the server.
  Server(std::string address, platform::http::Handler& handler);

  // Listens first (so a busy port is reported even when the files are
  // missing), then reads certFile and keyFile, then accepts until accepting
  // fails for good. Returns only with the error that ended serving.
  platform::task::Task<std::string> ListenAndServeTLS(std::string certFile, std::string keyFile);

  // The listen address, "host:port".
  const std::string& Address() const { return address_; }

  // Opt-in limits; none by default. Set before ListenAndServeTLS.
  void SetLimits(const Limits& limits) { limits_ = limits; }

 private:
  std::string address_;
  platform::http::Handler& handler_;
  Limits limits_;
};

}  // namespace platform::httpserver
