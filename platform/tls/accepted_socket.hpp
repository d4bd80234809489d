// What both TLS layers do with a freshly accepted socket before their session
// drives it, and the plain-HTTP check on the first bytes it carried. Pure
// functions of the socket; called on the connection's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace platform::tls {

// No-delay, and non-blocking since the layer reads and writes the socket
// itself. Returns the peer's address as "ip:port" (empty if unknown), IPv4
// clients of a dual-stack listener written as the IPv4 clients they are.
std::string PrepareAcceptedSocket(boost::asio::ip::tcp::socket& socket);

}  // namespace platform::tls
