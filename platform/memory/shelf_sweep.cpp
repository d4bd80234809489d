#include "platform/memory/shelf_sweep.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <memory>

#include "platform/memory/block_pool.hpp"

namespace platform::memory {

namespace {

constexpr std::size_t kMaxTrims = 8;
constinit SweepTrim trims[kMaxTrims] = {};
constinit std::size_t trimCount = 0;

// Below this the heap's own reuse is worth more than a walk over it.
constexpr std::size_t kGiveBackAfter = 64 * 1024;

void trimAll() {
  std::size_t freed = TrimThreadPool();
  for (std::size_t i = 0; i < trimCount; ++i) freed += trims[i]();
#ifdef __GLIBC__
  // Freed blocks amid live ones stay resident until the heap returns their
  // pages; it does that only for its top by itself.
  if (freed >= kGiveBackAfter) malloc_trim(0);
#endif
}

// Held by the timer's handler: gone once the sweep is done or was dropped
// with its loop, and the thread may arm a sweep again.
struct PendingSweep {
  boost::asio::steady_timer timer;
  std::chrono::milliseconds period;
  std::uint32_t seen = shelfQuietings;

  PendingSweep(const boost::asio::any_io_executor& loop, std::chrono::milliseconds p)
      : timer(loop), period(p) {}
  ~PendingSweep() { shelfSweepArmed = false; }
};

void wait(std::shared_ptr<PendingSweep> pending) {
  pending->timer.expires_after(pending->period);
  PendingSweep& self = *pending;
  self.timer.async_wait([pending = std::move(pending)](boost::system::error_code ec) mutable {
    if (ec) return;
    if (pending->seen != shelfQuietings) {
      // Connections went quiet this period, so some were busy: the loop
      // still uses its shelves.
      pending->seen = shelfQuietings;
      wait(std::move(pending));
      return;
    }
    trimAll();
  });
}

}  // namespace

void AddSweepTrim(SweepTrim trim) {
  if (trimCount == kMaxTrims) std::abort();  // a start-up mistake, not a runtime state
  trims[trimCount++] = trim;
}

void ArmShelfSweep(const boost::asio::any_io_executor& loop, std::chrono::milliseconds period) {
  if (shelfSweepArmed) return;
  auto pending = std::make_shared<PendingSweep>(loop, period);
  shelfSweepArmed = true;
  wait(std::move(pending));
}

}  // namespace platform::memory
