// The handler tasks of one HTTP/2 session, whichever core frames it: at most
// the stream limit run at once, further complete requests wait in order for
// a slot, and the tasks given a slot during a read start together once that
// read is framed (a handler runs at once up to its first wait and may submit
// its answer before it).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http2/h2_exchange.hpp"
#include "platform/memory/loop_allocator.hpp"
#include "platform/task/executor.hpp"

namespace platform::http2 {

class HandlerSlots {
 public:
  HandlerSlots(http::Handler& handler, boost::asio::any_io_executor executor, std::size_t limit)
      : handler_(handler), executor_(std::move(executor)), limit_(limit) {}

  // A complete request: it takes a slot, or waits for one. Requests whose
  // streams were reset meanwhile give their place up, so that resets cannot
  // pile up waiting handlers.
  void Admit(std::shared_ptr<Exchange> exchange);
  // Starts the tasks given a slot since the last call. Each keeps owner (the
  // session core) alive until it has ended.
  void Launch(const std::shared_ptr<void>& owner);
  // The session ended: waiting requests are dropped, tasks not yet started
  // never run, and ending tasks start no others.
  void Close();
  // Between busy spells the lists give their memory back.
  void Shrink();

 private:
  using List =
      std::vector<std::shared_ptr<Exchange>, memory::LoopAllocator<std::shared_ptr<Exchange>>>;
  friend task::Task<void> runExchange(std::shared_ptr<void> owner, HandlerSlots& slots,
                                      std::shared_ptr<Exchange> exchange);
  void give(std::shared_ptr<Exchange> exchange);
  void ended(const std::shared_ptr<void>& owner);

  http::Handler& handler_;
  boost::asio::any_io_executor executor_;
  std::size_t limit_;
  std::size_t running_ = 0;
  List waiting_;
  List starting_;
  bool launching_ = false;
  bool closed_ = false;
};

}  // namespace platform::http2
