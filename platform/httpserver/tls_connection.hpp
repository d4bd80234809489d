// The start of one accepted gate connection: the TLS handshake, then the
// hand-over to HTTP/1.x or HTTP/2 serving. Runs as a task of its own on the
// socket's loop and owns the stream until it passes it on to the protocol's
// own task.
#pragma once

#include <memory>

#include "platform/http/handler.hpp"
#include "platform/httpserver/limits.hpp"
#include "platform/tls/tls_stream.hpp"

namespace platform::httpserver {

// Runs the handshake, with no time limit unless limits.handshakeTimeout is
// set. A failed (or timed-out) handshake is logged as "http: TLS handshake
// error from ADDR: REASON" and the connection closed; plain HTTP gets a raw
// 400 first. Then "h2" from ALPN means HTTP/2, anything else HTTP/1.x, each
// with the limits' time-outs.
platform::task::Task<void> ServeTlsConnection(std::unique_ptr<tls::TlsStream> stream,
                                              platform::http::Handler& handler, Limits limits = {});

}  // namespace platform::httpserver
