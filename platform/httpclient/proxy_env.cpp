/*
 * Decides whether a request goes straight to its target or through an HTTP proxy named in the
 * environment. ChooseProxy picks the setting for the scheme and returns an empty choice, meaning
 * direct, when none is set, when the target is loopback or when a NO_PROXY entry matches.
 * Otherwise it yields the proxy's authority or an error text. Hosts are stripped of brackets and
 * lower-cased before they are compared.
 */
#include "platform/httpclient/proxy_env.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <cstdlib>

#include "platform/http/header.hpp"
#include "platform/text/comma_list.hpp"

namespace platform::httpclient {

namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string firstSet(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

// Splits "host:port" / "[v6]:port" / "host"; the host comes back without
// brackets.
void splitHostPort(std::string_view in, std::string_view& host, std::string_view& port) {
  port = {};
  if (!in.empty() && in.front() == '[') {
    std::size_t close = in.find(']');
    if (close != std::string_view::npos) {
      host = in.substr(1, close - 1);
      if (close + 1 < in.size() && in[close + 1] == ':') port = in.substr(close + 2);
      return;
    }
  }
  std::size_t colon = in.rfind(':');
  // Only a lone colon separates a port: "db:5432" splits, while an unbracketed "fe80::1" has
  // several and is taken whole as the host.
  if (colon != std::string_view::npos && in.find(':') == colon) {
    host = in.substr(0, colon);
    port = in.substr(colon + 1);
    return;
  }
  host = in;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// One NO_PROXY entry: "*", an IP, a CIDR block, or a domain name (a leading
// "." or none: the domain and every name under it), each with an optional
// port.
bool matchesNoProxy(std::string_view entry, const std::string& host, std::string_view port) {
  if (entry == "*") return true;
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  if (entry.find('/') != std::string_view::npos) {
    auto address = ip::make_address(host, ec);
    if (ec) return false;
    std::string text(entry);
    if (address.is_v4()) {
      auto net = ip::make_network_v4(text, ec);
      return !ec && ip::network_v4(address.to_v4(), net.prefix_length()).network() == net.network();
    }
    auto net = ip::make_network_v6(text, ec);
    return !ec && ip::network_v6(address.to_v6(), net.prefix_length()).network() == net.network();
  }
  std::string_view entryHost, entryPort;
  splitHostPort(entry, entryHost, entryPort);
  // An entry without a port covers every port. The comparison is on text, against a port the
  // caller has already defaulted.
  if (!entryPort.empty() && entryPort != port) return false;
  std::string name = lower(entryHost);
  if (name.empty()) return false;
  // An address entry is compared by value, so "2001:db8:0:0:0:0:0:1" matches host "2001:db8::1".
  // It does not fall through to the domain suffix rules.
  auto entryAddress = ip::make_address(name, ec);
  if (!ec) {
    auto address = ip::make_address(host, ec);
    return !ec && address == entryAddress;
  }
  if (name.front() == '*') name.erase(0, 1);
  if (name.front() == '.') return endsWith(host, name) || host == name.substr(1);
  // The added dot keeps "example.com" from matching "badexample.com" while still matching
  // "api.example.com".
  return host == name || endsWith(host, "." + name);
}

// "host:port" of a proxy URL such as "http://user@proxy:3128/" or "proxy:3128";
// empty for a scheme other than http.
std::string proxyAuthority(std::string_view value) {
  std::size_t scheme = value.find("://");
  if (scheme != std::string_view::npos) {
    if (lower(value.substr(0, scheme)) != "http") return {};
    value.remove_prefix(scheme + 3);
  }
  // The path is cut off before the search for '@', so an '@' in the path is not taken for the end
  // of the user info.
  value = value.substr(0, value.find_first_of("/?#"));
  std::size_t at = value.rfind('@');
  if (at != std::string_view::npos) value.remove_prefix(at + 1);
  if (value.empty()) return {};
  std::string_view host, port;
  splitHostPort(value, host, port);
  if (port.empty()) return std::string(value) + ":80";
  return std::string(value);
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.httpProxy = firstSet("HTTP_PROXY", "http_proxy");
  env.httpsProxy = firstSet("HTTPS_PROXY", "https_proxy");
  env.noProxy = firstSet("NO_PROXY", "no_proxy");
  const char* method = std::getenv("REQUEST_METHOD");
  // Building a std::string from null is undefined, so an unset variable becomes empty, which
  // ChooseProxy reads as "not a CGI program".
  env.requestMethod = method ? method : "";
  return env;
}

const ProxyEnv& ProxyEnv::Process() {
  static const ProxyEnv env = FromEnvironment();
  return env;
}

bool LoopbackHost(std::string_view host) {
  std::string name = lower(host);
  if (name == "localhost" || endsWith(name, ".localhost")) return true;
  boost::system::error_code ec;
  // Only address literals parse here; no name is looked up, so any other host name yields an error
  // and false.
  auto address = boost::asio::ip::make_address(name, ec);
  return !ec && address.is_loopback();
}

ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view hostPort) {
  ProxyChoice choice;
  const bool https = http::EqualFold(scheme, "https");
  const std::string& proxy = https ? env.httpsProxy : env.httpProxy;
  if (proxy.empty()) return choice;
  // A CGI program's environment carries the client's "Proxy:" request header
  // as HTTP_PROXY, so a plain-HTTP proxy setting there is not to be trusted.
  if (!https && !env.requestMethod.empty()) {
    choice.error = "refusing to use HTTP_PROXY value in CGI environment";
    return choice;
  }
  std::string_view hostView, port;
  splitHostPort(hostPort, hostView, port);
  std::string host = lower(hostView);
  if (LoopbackHost(host)) return choice;
  // Filled in before the NO_PROXY walk, so that an entry "example.com:443" also matches an https
  // target given without a port.
  if (port.empty()) port = https ? "443" : "80";
  bool exempt = false;
  text::ForEachListItem(env.noProxy, text::EmptyItems::kSkip, [&](std::string_view entry) {
    // Each entry overwrites exempt, so the walk has to end at the first match, or a later entry
    // would undo it.
    exempt = matchesNoProxy(entry, host, port);
    return !exempt;
  });
  if (exempt) return choice;
  // Comes after the exemptions: loopback and NO_PROXY targets still go direct over https, and only
  // one that needs the proxy fails.
  if (https) {
    choice.error = "proxying https upstreams is not supported";
    return choice;
  }
  choice.proxyHost = proxyAuthority(proxy);
  if (choice.proxyHost.empty()) choice.error = "unsupported proxy URL " + proxy;
  return choice;
}

}  // namespace platform::httpclient
