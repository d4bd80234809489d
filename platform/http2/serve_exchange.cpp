#include "platform/http2/serve_exchange.hpp"

#include <exception>
#include <string>

#include "platform/log/log.hpp"

namespace platform::http2 {

using io::ErrorCode;

namespace {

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

Task<void> ServeExchange(http::Handler& handler, Exchange& exchange) {
  // A failing handler costs its own stream, never the connection: one line,
  // and the answer ends visibly incomplete.
  std::string failure;
  // One frame for the choice and the guard: each nested coroutine costs a
  // frame and a resumption per request.
  try {
    switch (exchange.disposition) {
      case Disposition::kHandler:
        co_await handler.Serve(exchange, exchange.Request());
        break;
      case Disposition::kRefuse:
        co_await answerRefusal(exchange, exchange.refusal);
        break;
      case Disposition::kOptionsAsterisk:
        co_await answerOptionsAsterisk(exchange);
        break;
      case Disposition::kHeaderTooLarge:
        co_await answerHeaderTooLarge(exchange);
        break;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    log::Print("http2: handler failed on stream " + std::to_string(exchange.Id()) + ": " + failure);
    exchange.Abort();
  }
}

}  // namespace platform::http2
