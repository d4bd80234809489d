// The proxy module: builds the handler that aims every request at one
// upstream target. New runs at start-up on the launcher's thread.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/proxy/rewrite.hpp"
#include "pkg/proxy/types.hpp"

namespace pkg::proxy {

// A handler whose director rewrites each outgoing request onto targetURL. A
// target that does not parse leaves an empty URL (requests then fail with
// 502); the launcher only passes a valid one.
std::shared_ptr<ReverseProxy> New(std::string_view targetURL);

}  // namespace pkg::proxy
