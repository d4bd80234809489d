#include "platform/memory/thread_spares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

using platform::memory::ThreadSpares;

struct TestTag;
using Spares = ThreadSpares<std::string, 2, TestTag>;

TEST(ThreadSpares, KeepsStorageUpToItsBoundAndPerThread) {
  std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  const char* storageA = a.data();
  ASSERT_TRUE(Spares::Give(a));
  ASSERT_TRUE(Spares::Give(b));
  EXPECT_FALSE(Spares::Give(c));  // full: c keeps its own storage
  EXPECT_EQ(c.size(), 100U);

  // Another thread has a shelf of its own, empty.
  std::thread([] {
    std::string s;
    EXPECT_FALSE(Spares::Take(s));
  }).join();

  std::string first, second, third;
  ASSERT_TRUE(Spares::Take(first));
  ASSERT_TRUE(Spares::Take(second));
  EXPECT_FALSE(Spares::Take(third));
  EXPECT_EQ(first, std::string(100, 'b'));  // the last given comes out first
  EXPECT_EQ(second.data(), storageA);       // the very storage, not a copy

  ASSERT_TRUE(Spares::Give(first));
  ASSERT_TRUE(Spares::Give(second));
  EXPECT_EQ(Spares::Trim(1), 1u);
  EXPECT_EQ(Spares::Trim(1), 0u) << "the reserve stays";
  EXPECT_EQ(Spares::Trim(0), 1u);
  EXPECT_FALSE(Spares::Take(third));
}

}  // namespace
