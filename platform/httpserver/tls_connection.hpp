// One accepted gate connection, from the TLS handshake to the end of its
// HTTP/1.x or HTTP/2 serving. Runs as its own task on the socket's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "platform/http/handler.hpp"
#include "platform/tls/server_context.hpp"

namespace platform::httpserver {

// Runs the handshake with no time limit. A failed handshake is logged as
// "http: TLS handshake error from ADDR: REASON" and the connection closed;
// plain HTTP gets a raw 400 first. Then "h2" from ALPN means HTTP/2,
// anything else HTTP/1.x.
platform::task::Task<void> ServeTlsConnection(std::shared_ptr<const tls::ServerContext> context,
                                              boost::asio::ip::tcp::socket socket,
                                              platform::http::Handler& handler);

}  // namespace platform::httpserver
