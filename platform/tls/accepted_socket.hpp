// What both TLS layers do with a freshly accepted socket before their session
// drives it, and the plain-HTTP check on the first bytes it carried. Pure
// functions of the socket; called on the connection's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace platform::tls {

// No-delay, and non-blocking since the layer reads and writes the socket
// itself. Returns the peer's address as "ip:port" (empty if unknown), IPv4
// clients of a dual-stack listener written as the IPv4 clients they are.
std::string PrepareAcceptedSocket(boost::asio::ip::tcp::socket& socket);

// True when the first bytes of a connection are the start of an HTTP/1
// request rather than a TLS record.
bool LooksLikePlainHttp(std::string_view firstBytes);

}  // namespace platform::tls
