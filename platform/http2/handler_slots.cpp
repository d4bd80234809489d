#include "platform/http2/handler_slots.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <string>
#include <utility>

#include "platform/http2/serve_exchange.hpp"

namespace platform::http2 {

// The handler is guarded in this frame rather than in a nested coroutine:
// one frame and one resumption less per request.
task::Task<void> runExchange(std::shared_ptr<void> owner, HandlerSlots& slots,
                             std::shared_ptr<Exchange> exchange) {
  // A stream reset before its task got going has nobody left to answer.
  if (exchange->OutState() != Egress::kReset) {
    std::string failure;
    try {
      co_await AnswerExchange(slots.handler_, *exchange);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) ExchangeFailed(*exchange, failure);
  }
  exchange->ForgetCancel();
  exchange->Finish();
  exchange->taskRunning = false;
  slots.ended(owner);
}

void HandlerSlots::Admit(std::shared_ptr<Exchange> exchange) {
  if (running_ >= limit_) {
    std::erase_if(waiting_, [](const auto& e) { return e->OutState() == Egress::kReset; });
    waiting_.push_back(std::move(exchange));
    return;
  }
  give(std::move(exchange));
}

void HandlerSlots::give(std::shared_ptr<Exchange> exchange) {
  ++running_;
  exchange->taskRunning = true;
  starting_.push_back(std::move(exchange));
}

void HandlerSlots::Launch(const std::shared_ptr<void>& owner) {
  // A handler that ends at once frees its slot for a waiting request, which
  // joins the list this loop is going through.
  if (launching_ || closed_) return;
  launching_ = true;
  for (std::size_t i = 0; i < starting_.size(); ++i) {
    boost::asio::co_spawn(executor_, runExchange(owner, *this, std::move(starting_[i])),
                          boost::asio::detached);
  }
  starting_.clear();
  launching_ = false;
}

void HandlerSlots::ended(const std::shared_ptr<void>& owner) {
  --running_;
  while (!closed_ && !waiting_.empty() && running_ < limit_) {
    auto next = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (next->OutState() != Egress::kReset) give(std::move(next));
  }
  Launch(owner);
}

void HandlerSlots::Close() {
  closed_ = true;
  waiting_.clear();
  for (auto& exchange : starting_) exchange->taskRunning = false;
  starting_.clear();
}

void HandlerSlots::Shrink() {
  if (waiting_.empty()) List().swap(waiting_);
  if (starting_.empty()) List().swap(starting_);
}

}  // namespace platform::http2
