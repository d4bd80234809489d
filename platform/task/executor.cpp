#include "platform/task/executor.hpp"

#include <sched.h>

#include <atomic>
#include <thread>

namespace platform::task {

struct Executor::Loop {
  boost::asio::io_context context{1};
};

std::size_t AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

Executor& Executor::Get() {
  // Leaked on purpose: loop threads run until the process ends, so no
  // destructor may run under them.
  static Executor* pool = new Executor(AllowedCpus());
  return *pool;
}

Executor::Executor(std::size_t threads) : loops_(new Loop[threads]), size_(threads) {
  for (std::size_t i = 0; i < size_; ++i) {
    std::thread([ctx = &loops_[i].context] {
      auto guard = boost::asio::make_work_guard(*ctx);
      ctx->run();
    }).detach();
  }
}

boost::asio::io_context& Executor::NextLoop() {
  static std::atomic<std::size_t> next{0};
  return loops_[next.fetch_add(1, std::memory_order_relaxed) % size_].context;
}

void Go(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

}  // namespace platform::task
