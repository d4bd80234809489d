/*
 * Prepares a newly accepted socket and recognises plain HTTP by its first bytes. Socket errors are
 * not reported: an unreadable peer address comes back as an empty string, and a failed option is
 * ignored.
 */
#include "platform/tls/accepted_socket.hpp"

#include <algorithm>
#include <iterator>

#include "platform/io/tcp_stream.hpp"

namespace platform::tls {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d.
tcp::endpoint unmapped(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  return endpoint;
}

}  // namespace

std::string PrepareAcceptedSocket(tcp::socket& socket) {
  boost::system::error_code ec;
  std::string remote;
  auto endpoint = socket.remote_endpoint(ec);
  if (!ec) remote = io::FormatEndpoint(unmapped(endpoint));
  socket.set_option(tcp::no_delay(true), ec);
  socket.non_blocking(true, ec);
  return remote;
}

// The whole view is compared, not a prefix, so the caller must pass exactly five bytes: "GET /"
// matches, "GET /a" does not.
bool LooksLikePlainHttp(std::string_view firstBytes) {
  static constexpr std::string_view kStarts[] = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};
  return std::find(std::begin(kStarts), std::end(kStarts), firstBytes) != std::end(kStarts);
}

}  // namespace platform::tls
