// The forwarding engine: sends each request it is given to the upstream
// through the process-wide upstream client and streams the answer back, or
// turns a protocol switch into a tunnel. Built once per proxy handler; its
// settings are immutable, so Serve runs on many request tasks at once.
#pragma once

#include "platform/http/handler.hpp"
#include "platform/httpclient/client.hpp"
#include "platform/revproxy/copy_buffer.hpp"
#include "platform/revproxy/outgoing.hpp"

namespace platform::revproxy {

using io::ErrorCode;
using task::Task;

class Engine {
 public:
  // client: null for the process-wide upstream client.
  explicit Engine(Director director, httpclient::Client* client = nullptr);

  Task<void> Serve(http::ResponseWriter& w, http::Request& r);

 private:
  const Director director_;
  httpclient::Client* const client_;
};

}  // namespace platform::revproxy
