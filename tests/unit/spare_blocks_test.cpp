#include "platform/tls/spare_blocks.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::tls::Block;
using platform::tls::TakeBlock;
using platform::tls::TrimSpares;

// A burst shelves at most Count blocks; a trim keeps the reserve asked
// for, and the blocks it kept and those taken afterwards still serve (the
// sanitizer builds see a double or a missed free).
TEST(SpareBlocks, ATrimKeepsTheReserveAndTheShelfStillServes) {
  using Small = Block<256, 4>;
  std::thread([] {
    std::vector<Small> burst;
    burst.reserve(6);
    for (int i = 0; i < 6; ++i) burst.push_back(TakeBlock<Small>());
    char* first = burst[0].get();
    for (Small& block : burst) block.reset();  // four shelved in order, the other two freed
    EXPECT_EQ(TrimSpares<Small>(1), 3u * 256);
    EXPECT_EQ(TrimSpares<Small>(1), 0u);
    Small kept = TakeBlock<Small>();
    EXPECT_EQ(kept.get(), first) << "the first block shelved is the one kept";
    Small fresh = TakeBlock<Small>();
    EXPECT_NE(fresh.get(), nullptr);
    kept.reset();
    fresh.reset();
    EXPECT_EQ(TrimSpares<Small>(0), 2u * 256);
  }).join();
}

}  // namespace
