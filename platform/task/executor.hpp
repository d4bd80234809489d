// The task executor: a pool of event loops, one per thread, as many threads as
// the process's CPU affinity mask allows (so taskset, cpusets and container
// limits are honoured). A connection lives on one loop for its whole life.
// The pool starts on first use and runs until the process ends; it is never
// stopped or joined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>

namespace platform::task {

template <class T = void>
using Task = boost::asio::awaitable<T>;

// The number of CPUs this process may run on (at least 1).
std::size_t AllowedCpus();

class Executor {
 public:
  // The process-wide pool.
  static Executor& Get();

  // Loops are handed out round-robin; safe from any thread.
  boost::asio::io_context& NextLoop();
  std::size_t Size() const { return size_; }

 private:
  explicit Executor(std::size_t threads);
  struct Loop;
  Loop* loops_;
  std::size_t size_;
};

// Starts a coroutine as a new task on the next loop; it is never joined.
inline void Spawn(Task<void> work) {
  auto& loop = Executor::Get().NextLoop();
  boost::asio::co_spawn(loop, std::move(work), boost::asio::detached);
}

// Starts a coroutine as a new task on the given executor (for work that must
// stay with its connection's loop).
template <class Executor_>
void SpawnOn(Executor_ ex, Task<void> work) {
  boost::asio::co_spawn(ex, std::move(work), boost::asio::detached);
}

// Starts a plain function that may block (start-up work such as reading the
// configuration) on a thread of its own; it is never joined.
void RunOnOwnThread(std::function<void()> work);

}  // namespace platform::task
