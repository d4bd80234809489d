/*
 * Turns the client's request into the upstream one in a fixed order: copy, director, upgrade
 * check, hop-by-hop removal, then the fields the proxy sets itself. The upgrade protocol is read
 * before the removal deletes the fields it comes from, and is written back afterwards. A result
 * with a non-empty error is only partly prepared: its hop-by-hop fields are still in place.
 */
#include "platform/revproxy/outgoing.hpp"

#include "platform/revproxy/hop_headers.hpp"
#include "platform/text/quote.hpp"

namespace platform::revproxy {

std::optional<std::string> ClientAddress(std::string_view addr) {
  std::string_view host;
  std::string_view rest;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
    rest = addr.substr(close + 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos)
      return std::nullopt;
  } else {
    // The last colon splits host from port, so an IPv6 address without brackets leaves colons in
    // the host and is refused below.
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    rest = addr.substr(colon);
    if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
        host.find(']') != std::string_view::npos)
      return std::nullopt;
  }
  if (rest.empty() || rest.front() != ':') return std::nullopt;
  rest.remove_prefix(1);
  if (rest.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

void AppendForwardedFor(http::Header& header, std::string_view clientAddress) {
  std::string value;
  // Prior values keep their order and the client comes last: fields "a" and "b" with client c give
  // "a, b, c".
  for (auto prior : header.Values("X-Forwarded-For")) {
    value.append(prior);
    value += ", ";
  }
  value.append(clientAddress);
  header.Set("X-Forwarded-For", value);
}

Outgoing PrepareOutgoing(const http::Request& in, const Director& director) {
  Outgoing out{in, {}, {}};
  http::Request& req = out.request;
  if (in.contentLength == 0) req.body = nullptr;
  if (director) director(req);
  req.close = false;

  out.upgrade = UpgradeType(req.header);
  if (!PrintableAscii(out.upgrade)) {
    out.error = "client tried to switch to invalid protocol " +
                text::Quote(out.upgrade, text::ControlEscape::kNamed);
    return out;
  }
  RemoveHopHeaders(req.header);
  // Asks the client's own header, because the removal has just deleted Te from the copy. Other Te
  // values are not passed on.
  if (http::HasToken(in.header, "Te", "trailers")) req.header.Set("Te", "trailers");
  if (!out.upgrade.empty()) {
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", out.upgrade);
  }
  if (auto client = ClientAddress(in.remoteAddr)) AppendForwardedFor(req.header, *client);
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", "");
  return out;
}

}  // namespace platform::revproxy
