#include "platform/task/executor.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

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

namespace {

// Starts a detached thread that never receives SIGINT or SIGTERM: those are
// left to the entry thread, which keeps their default effect until it waits
// for them (pkg::helper::HandleQuitSignal).
void startThread(std::function<void()> work) {
  sigset_t stop, saved;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &saved);
  std::thread(std::move(work)).detach();
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

Executor& Executor::Get() {
  // Leaked on purpose: loop threads run until the process ends, so no
  // destructor may run under them.
  static Executor* pool = new Executor(AllowedCpus());
  return *pool;
}

Executor::Executor(std::size_t threads) : loops_(new Loop[threads]), size_(threads) {
  for (std::size_t i = 0; i < size_; ++i) {
    startThread([ctx = &loops_[i].context] {
      auto guard = boost::asio::make_work_guard(*ctx);
      ctx->run();
    });
  }
}

boost::asio::io_context& Executor::NextLoop() {
  static std::atomic<std::size_t> next{0};
  return loops_[next.fetch_add(1, std::memory_order_relaxed) % size_].context;
}

void RunOnOwnThread(std::function<void()> work) {
  // Blocking work must not take a stop signal either: a second SIGINT that
  // reached this thread would kill the process with the signal's status.
  startThread(std::move(work));
}

}  // namespace platform::task
