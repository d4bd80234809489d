// One stream's exchange served: by the handler, or by the answer the core
// chose for a request it refused (400 with the reason, 200 to OPTIONS *, 431).
#pragma once

#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/http2/h2_exchange.hpp"
#include "platform/task/executor.hpp"

namespace platform::http2 {

// The answer's task, not yet started: the handler's, or the refusal the core
// chose. A failing handler costs its own stream, never the connection: whoever
// awaits the answer catches what it throws and hands it to ExchangeFailed,
// which logs one line and ends the answer visibly incomplete.
task::Task<void> AnswerExchange(http::Handler& handler, Exchange& exchange);
void ExchangeFailed(Exchange& exchange, std::string_view failure);

}  // namespace platform::http2
