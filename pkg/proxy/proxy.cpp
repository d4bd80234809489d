/*
 * Ties one parsed target to a forwarding engine and its handler.
 */
#include "pkg/proxy/proxy.hpp"

#include "platform/url/url.hpp"

namespace pkg::proxy {

std::shared_ptr<ReverseProxy> New(std::string_view targetURL) {
  auto parsed = platform::url::Parse(targetURL);
  platform::url::URL target = parsed ? *parsed : platform::url::URL{};
  // The target is captured by value, because the director is still used after this call has
  // returned.
  auto director = [target](platform::http::Request& req) { rewriteRequestURL(req, target); };
  auto engine = std::make_shared<platform::revproxy::Engine>(director);
  return std::make_shared<ReverseProxy>(engine);
}

}  // namespace pkg::proxy
