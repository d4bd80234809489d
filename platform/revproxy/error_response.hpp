// The response to a failed exchange, shared by the forwarding engine and the
// protocol-switch tunnel. Stateless; runs on the exchange's task.
#pragma once

#include <string_view>

#include "platform/http/response_writer.hpp"
#include "platform/task/executor.hpp"

namespace platform::revproxy {

// Logs "http: proxy error: <error>" and sends an empty 502.
task::Task<void> DefaultErrorResponse(http::ResponseWriter& w, std::string_view error);

}  // namespace platform::revproxy
