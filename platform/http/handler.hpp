// A request handler: the router, the proxy handler and the test backend's
// answer are all handlers. Called concurrently from many tasks; an
// implementation must be safe for that (ours only read shared state).
#pragma once

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"

namespace platform::http {

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> Serve(ResponseWriter& w, Request& r) = 0;
};

}  // namespace platform::http
