#include "platform/revproxy/outgoing.hpp"

#include "platform/revproxy/hop_headers.hpp"
#include "platform/text/quote.hpp"

namespace platform::revproxy {

std::optional<std::string> ClientAddress(std::string_view addr) {
  // One walk over the bytes: "[host]:port" needs a bracket-free host, and
  // "host:port" exactly one colon; neither may have a bracket or colon in
  // the port.
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = 1;
    while (close < addr.size() && addr[close] != ']') {
      if (addr[close] == '[') return std::nullopt;
      ++close;
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    for (std::size_t i = close + 2; i < addr.size(); ++i)
      if (addr[i] == '[' || addr[i] == ']' || addr[i] == ':') return std::nullopt;
    return std::string(addr.substr(1, close - 1));
  }
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < addr.size(); ++i) {
    const char c = addr[i];
    if (c == '[' || c == ']') return std::nullopt;
    if (c == ':') {
      if (colon != std::string_view::npos) return std::nullopt;
      colon = i;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(addr.substr(0, colon));
}

void AppendForwardedFor(http::Header& header, std::string_view clientAddress) {
  std::string value;
  bool prior = false;
  for (const auto& f : header) {
    if (!http::EqualFold(f.name, "X-Forwarded-For")) continue;
    value.append(f.value);
    value += ", ";
    prior = true;
  }
  value.append(clientAddress);
  // The folded field takes the place of the old ones, at the end.
  if (prior) header.Del("X-Forwarded-For");
  header.Add(http::Field{"X-Forwarded-For", std::move(value)});
}

namespace {

// UpgradeType in one scan of the fields.
std::string requestedUpgrade(const http::Header& header) {
  bool asked = false;
  const std::string* protocol = nullptr;
  for (const auto& f : header) {
    if (f.name.size() == 10) {
      asked =
          asked || (http::EqualFold(f.name, "Connection") && http::HasToken(f.value, "Upgrade"));
    } else if (f.name.size() == 7) {
      if (!protocol && http::EqualFold(f.name, "Upgrade")) protocol = &f.value;
    }
  }
  return asked && protocol ? *protocol : std::string();
}

}  // namespace

Outgoing PrepareOutgoing(const http::Request& in, const Director& director) {
  Outgoing out;
  http::Request& req = out.request;
  // Member by member: the trailer (not read before the body) stays out.
  req.method = in.method;
  req.target = in.target;
  req.url = in.url;
  req.protoMajor = in.protoMajor;
  req.protoMinor = in.protoMinor;
  req.header = http::Header(in.header);  // the copy takes room from the spares
  req.host = in.host;
  req.contentLength = in.contentLength;
  req.body = in.contentLength == 0 ? nullptr : in.body;
  if (!in.trailer.empty()) req.trailer = in.trailer;
  req.remoteAddr = in.remoteAddr;
  req.cancel = in.cancel;
  if (director) director(req);
  req.close = false;

  out.upgrade = requestedUpgrade(req.header);
  if (!PrintableAscii(out.upgrade)) {
    out.error = "client tried to switch to invalid protocol " +
                text::Quote(out.upgrade, text::ControlEscape::kNamed);
    return out;
  }
  RemoveHopHeaders(req.header);
  // None of the fields added below is left after the removal (but for
  // X-Forwarded-For and User-Agent, looked for), so they are added as they
  // are rather than set.
  if (http::HasToken(in.header, "Te", "trailers")) req.header.Add("Te", "trailers");
  if (!out.upgrade.empty()) {
    req.header.Add("Connection", "Upgrade");
    req.header.Add("Upgrade", out.upgrade);
  }
  // One scan for the forwarding fields' two questions.
  bool forwarded = false;
  bool agent = false;
  for (const auto& f : req.header) {
    if (f.name.size() == 15)
      forwarded = forwarded || http::EqualFold(f.name, "X-Forwarded-For");
    else if (f.name.size() == 10)
      agent = agent || http::EqualFold(f.name, "User-Agent");
  }
  if (auto client = ClientAddress(in.remoteAddr)) {
    if (forwarded)
      AppendForwardedFor(req.header, *client);
    else
      req.header.Add(http::Field{"X-Forwarded-For", std::move(*client)});
  }
  if (!agent) req.header.Add("User-Agent", "");
  return out;
}

}  // namespace platform::revproxy
