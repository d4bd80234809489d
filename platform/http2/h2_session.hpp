// The I/O driver of one HTTP/2 server connection, from the client's
// connection preface on: it owns the stream and moves bytes between it and
// the protocol core (SessionCore). The caller hands over the stream (TLS
// after ALPN "h2") and awaits the session on the stream's executor; every
// request stream is then served by a task of its own on that same executor,
// calling the handler with the same Request and ResponseWriter as HTTP/1 does.
#pragma once

#include <memory>

#include "platform/http/handler.hpp"
#include "platform/http2/session_core.hpp"
#include "platform/io/stream.hpp"

namespace platform::http2 {

// Serves the connection until the client leaves, the connection fails, or a
// protocol error or flood ends it. Never throws.
platform::task::Task<void> ServeSession(std::unique_ptr<platform::io::Stream> stream,
                                        platform::http::Handler& handler);

// The same with other bounds (tests use small ones).
platform::task::Task<void> ServeSession(std::unique_ptr<platform::io::Stream> stream,
                                        platform::http::Handler& handler, Limits limits);

}  // namespace platform::http2
