// The loop's late trim of its thread's block shelves. A burst of handshakes
// or requests leaves its blocks on the shelves, up to their bound; an idle
// process would hold them for good. Whenever a connection goes quiet, the
// loop is told, and once a whole sweep period has passed in which no
// connection went quiet (none was busy, most likely), the shelves and the
// other per-thread caches are trimmed to a small reserve, and the heap's
// free pages go back to the kernel. A busy loop keeps its shelves and pays one
// timer a period; a request pays a counter and a flag test.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::memory {

inline constexpr std::chrono::milliseconds kShelfSweepPeriod{500};

// This thread's count of connections that went quiet, and whether its
// sweep is pending.
constinit inline thread_local std::uint32_t shelfQuietings = 0;
constinit inline thread_local bool shelfSweepArmed = false;

// Another cache of a loop thread that the sweep trims as well (on that
// thread); gives the bytes it freed. Registered during start-up, before any
// loop runs; a few at most.
using SweepTrim = std::size_t (*)() noexcept;
void AddSweepTrim(SweepTrim trim);

// Starts the sweep's timer unless it is pending.
void ArmShelfSweep(const boost::asio::any_io_executor& loop,
                   std::chrono::milliseconds period = kShelfSweepPeriod);

// A connection went quiet. On the loop's own thread: loopOf() gives the
// executor of the loop the calling thread runs, asked only when no sweep
// is pending yet.
template <class LoopOf>
void SweepShelvesSoon(LoopOf&& loopOf) {
  ++shelfQuietings;
  if (!shelfSweepArmed) ArmShelfSweep(loopOf());
}

}  // namespace platform::memory
