#include "platform/memory/block_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/memory/shelf_sweep.hpp"
#include "platform/task/executor.hpp"

namespace {

using platform::memory::BlockPool;

TEST(BlockPool, ReusesABlockForAnySizeOfItsShelf) {
  BlockPool pool;
  void* first = pool.Allocate(100);
  pool.Free(first, 100);
  EXPECT_EQ(pool.SpareBytes(), 128u);
  // 65..128 bytes share a shelf: the spare fits the larger frame.
  void* second = pool.Allocate(128);
  EXPECT_EQ(second, first);
  EXPECT_EQ(pool.SpareBytes(), 0u);
  void* other = pool.Allocate(64);
  EXPECT_NE(other, first);
  pool.Free(second, 128);
  pool.Free(other, 64);
}

TEST(BlockPool, KeepsABoundedNumberOfSpares) {
  struct Case {
    std::size_t size;
    std::size_t count;
    std::size_t expectedSpareBytes;
  };
  const Case cases[] = {
      // Each shelf keeps at most kSparesPerSize; the surplus goes to the heap.
      {256, BlockPool::kSparesPerSize + 10, BlockPool::kSparesPerSize * 256},
      // Frames above the largest shelf are never kept.
      {BlockPool::kLargest + 1, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    BlockPool pool;
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < c.count; ++i) blocks.push_back(pool.Allocate(c.size));
    for (void* b : blocks) pool.Free(b, c.size);
    EXPECT_EQ(pool.SpareBytes(), c.expectedSpareBytes);
  }
}

TEST(BlockPool, KeepsABoundedTotalOverEveryShelf) {
  BlockPool pool;
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t size = BlockPool::kLargest; size > 2048; size -= BlockPool::kGrain)
    for (std::size_t i = 0; i < BlockPool::kSparesPerSize; ++i)
      blocks.emplace_back(pool.Allocate(size), size);
  for (auto [block, size] : blocks) pool.Free(block, size);
  EXPECT_LE(pool.SpareBytes(), BlockPool::kSpareBytesCap);
  EXPECT_GT(pool.SpareBytes(), BlockPool::kSpareBytesCap - BlockPool::kLargest);
}

TEST(BlockPool, TrimKeepsASmallReserveOnEveryShelf) {
  BlockPool pool;
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t size : {100u, 250u})
    for (int i = 0; i < 20; ++i) blocks.emplace_back(pool.Allocate(size), size);
  for (auto [block, size] : blocks) pool.Free(block, size);
  EXPECT_EQ(pool.Trim(8), 12u * 128 + 12u * 256);
  EXPECT_EQ(pool.SpareBytes(), 8u * 128 + 8u * 256);
  // What is left still serves its shelf.
  void* again = pool.Allocate(250);
  EXPECT_EQ(pool.SpareBytes(), 8u * 128 + 7u * 256);
  pool.Free(again, 250);
  EXPECT_EQ(pool.Trim(8), 0u);
}

// The loop's sweep trims the thread's shelves once a whole period passed in
// which no connection went quiet; asking again while it is pending adds no
// second timer, and a loop that goes with the sweep pending leaves the
// thread free to arm the next.
std::atomic<int> otherTrims{0};

TEST(BlockPool, TheLoopSweepTrimsOnceTheLoopIsQuiet) {
  namespace memory = platform::memory;
  // Another per-thread cache, trimmed with the shelves.
  [[maybe_unused]] static const bool registered =
      (memory::AddSweepTrim([]() noexcept -> std::size_t {
         ++otherTrims;
         return 0;
       }),
       true);
  otherTrims = 0;
  std::thread([] {
    {
      boost::asio::io_context dropped;
      memory::ArmShelfSweep(dropped.get_executor());
      EXPECT_TRUE(memory::shelfSweepArmed);
    }
    EXPECT_FALSE(memory::shelfSweepArmed);

    const auto fill = [] {
      void* blocks[40];
      for (void*& b : blocks) b = memory::AllocateBlock(300, 16);
      for (void* b : blocks) memory::FreeBlock(b, 300);
    };
    fill();
    boost::asio::io_context loop;
    const auto period = std::chrono::milliseconds(20);
    memory::ArmShelfSweep(loop.get_executor(), period);
    memory::ArmShelfSweep(loop.get_executor(), period);
    // Busy for the first periods: a connection goes quiet within each.
    boost::asio::steady_timer busy(loop);
    int quietings = 0;
    std::function<void()> next = [&] {
      busy.expires_after(period / 2);
      busy.async_wait([&](boost::system::error_code) {
        memory::SweepShelvesSoon([&] { return loop.get_executor(); });
        if (++quietings < 4) next();
      });
    };
    next();
    loop.run_for(std::chrono::milliseconds(35));
    EXPECT_TRUE(memory::shelfSweepArmed);
    EXPECT_GT(memory::TrimThreadPool(), 0u) << "trimmed while busy";
    EXPECT_EQ(otherTrims, 0);
    fill();
    loop.run();
    EXPECT_EQ(quietings, 4);
    EXPECT_FALSE(memory::shelfSweepArmed);
    EXPECT_EQ(otherTrims, 1);
    // Down to the reserve already.
    EXPECT_EQ(memory::TrimThreadPool(), 0u);
  }).join();
}

TEST(BlockPool, HonoursAlignmentAboveTheHeapDefault) {
  BlockPool pool;
  void* plain = pool.Allocate(200);
  pool.Free(plain, 200);
  for (std::size_t align : {64u, 256u}) {
    void* block = pool.Allocate(200, align);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % align, 0u) << align;
    pool.Free(block, 200);
  }
}

// Nested coroutines of the sizes a request's chain has, small and over
// 1 KiB, run on threads that end afterwards: every frame comes back to its
// thread's pool or the heap (the sanitizer builds see a leak or a bad free).
platform::task::Task<std::size_t> leaf(std::size_t depth) {
  char pad[1500] = {};
  pad[depth % sizeof pad] = 1;
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return depth + static_cast<std::size_t>(pad[depth % sizeof pad]);
}

platform::task::Task<std::size_t> chain(std::size_t depth) {
  if (depth == 0) co_return co_await leaf(depth);
  co_return 1 + co_await chain(depth - 1);
}

TEST(BlockPool, CarriesCoroutineFramesAcrossThreadExit) {
  std::size_t total[2] = {};
  std::vector<std::thread> threads;
  for (std::size_t& sum : total) {
    threads.emplace_back([&sum] {
      boost::asio::io_context loop;
      for (int i = 0; i < 200; ++i)
        boost::asio::co_spawn(
            loop, [&sum]() -> platform::task::Task<void> { sum += co_await chain(5); },
            boost::asio::detached);
      loop.run();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(total[0], 200u * 6);
  EXPECT_EQ(total[1], 200u * 6);
}

}  // namespace
