/*
 * Turns an exchange's disposition into the one task that answers it, either the handler's or a
 * small coroutine writing a fixed status; these hold the exchange by reference, so it must outlive
 * the task.
 */
#include "platform/http2/serve_exchange.hpp"

#include <string>

#include "platform/log/log.hpp"

namespace platform::http2 {

using io::ErrorCode;

namespace {

// The coroutine frame owns reason, so adding the newline leaves exchange.refusal unchanged and the
// view given to Write stays valid across suspension.
Task<void> answerRefusal(Exchange& w, std::string reason) {
  auto& h = w.HeaderMap();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  ErrorCode ec;
  co_await w.WriteHeader(400, ec);
  reason += '\n';
  co_await w.Write(std::string_view(reason), ec);
}

Task<void> answerOptionsAsterisk(Exchange& w) {
  w.HeaderMap().Set("Content-Length", "0");
  ErrorCode ec;
  co_await w.WriteHeader(200, ec);
}

Task<void> answerHeaderTooLarge(Exchange& w) {
  w.HeaderMap().Set("Content-Type", "text/plain; charset=utf-8");
  ErrorCode ec;
  co_await w.WriteHeader(431, ec);
  co_await w.Write(std::string_view("431 Request Header Fields Too Large"), ec);
}

}  // namespace

// Not a coroutine itself: the disposition is read at the call, not when the returned task is
// awaited.
Task<void> AnswerExchange(http::Handler& handler, Exchange& exchange) {
  switch (exchange.disposition) {
    case Disposition::kHandler:
      break;
    case Disposition::kRefuse:
      return answerRefusal(exchange, exchange.refusal);
    case Disposition::kOptionsAsterisk:
      return answerOptionsAsterisk(exchange);
    case Disposition::kHeaderTooLarge:
      return answerHeaderTooLarge(exchange);
  }
  // Reached for kHandler, since the refusal cases return above.
  return handler.Serve(exchange, exchange.Request());
}

void ExchangeFailed(Exchange& exchange, std::string_view failure) {
  log::Print("http2: handler failed on stream " + std::to_string(exchange.Id()) + ": " +
             std::string(failure));
  exchange.Abort();
}

}  // namespace platform::http2
