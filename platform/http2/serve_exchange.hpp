// One stream's exchange served: by the handler, or by the answer the core
// chose for a request it refused (400 with the reason, 200 to OPTIONS *, 431).
#pragma once

#include "platform/http/handler.hpp"
#include "platform/http2/h2_exchange.hpp"
#include "platform/task/executor.hpp"

namespace platform::http2 {

task::Task<void> ServeExchange(http::Handler& handler, Exchange& exchange);

}  // namespace platform::http2
