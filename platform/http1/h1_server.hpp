// The HTTP/1.x server side of one client connection: reads requests (keep-alive
// and pipelining), hands each to the handler with a body reader and a response
// writer, frames the answers, and refuses malformed requests itself. One
// coroutine per connection; it owns the stream and runs on the stream's loop
// only. The handler is shared by all connections and called concurrently.
#pragma once

#include <chrono>
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/io/stream.hpp"
#include "platform/task/executor.hpp"

namespace platform::http1 {

// Opt-in time limits of a connection; zero is none.
struct Timeouts {
  // From the first byte of a request to the end of its head; then the
  // connection is closed without an answer.
  std::chrono::milliseconds header{0};
  // How long a quiet connection waits for the first byte of its next request
  // before it is closed.
  std::chrono::milliseconds idle{0};
};

// Serves one HTTP/1.x connection until it ends: the client closes it, a
// refusal or an aborted answer closes it, or the handler takes it over.
platform::task::Task<void> ServeConnection(std::unique_ptr<platform::io::Stream> stream,
                                           platform::http::Handler& handler);

// Serves the connection as ServeConnection does, but while it is quiet no
// task exists: it waits for the client with a plain completion handler on
// the socket and a new task serves the next request. Call it on the
// stream's loop thread.
void ServeDetached(std::unique_ptr<platform::io::Stream> stream, platform::http::Handler& handler,
                   Timeouts timeouts = {});

}  // namespace platform::http1
