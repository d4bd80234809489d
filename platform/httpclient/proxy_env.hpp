// Proxy settings taken from the environment, and the choice they make for one
// upstream target. ProxyEnv::Process() reads the environment once, on first
// use, and is read-only afterwards: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::httpclient {

struct ProxyEnv {
  std::string httpProxy;      // HTTP_PROXY, else http_proxy
  std::string httpsProxy;     // HTTPS_PROXY, else https_proxy
  std::string noProxy;        // NO_PROXY, else no_proxy
  std::string requestMethod;  // REQUEST_METHOD: set when running as a CGI program

  static ProxyEnv FromEnvironment();
  static const ProxyEnv& Process();
};

struct ProxyChoice {
  std::string error;      // the call must fail with this text
  std::string proxyHost;  // "host:port" of the HTTP proxy to go through; empty: direct
};

// scheme is "http" or "https"; hostPort the target's "host[:port]".
ProxyChoice ChooseProxy(const ProxyEnv& env, std::string_view scheme, std::string_view hostPort);

// True for "localhost" (and names under ".localhost") and loopback addresses.
bool LoopbackHost(std::string_view host);

}  // namespace platform::httpclient
