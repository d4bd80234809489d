// The idle pool's limits and its hand-over to waiting requests, with real
// descriptors (socket pairs) so that closing is observable.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/httpclient/pool.hpp"

namespace {

using platform::httpclient::Pool;
using namespace std::chrono_literals;

struct Pair {
  int mine = -1;   // handed to the pool
  int other = -1;  // kept by the test: reads EOF once the pool closed its end
};

class PoolTest : public ::testing::Test {
 protected:
  Pool::Idle open() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pairs_.push_back({fds[0], fds[1]});
    return Pool::Idle{fds[0], false};
  }
  bool closedByPool(const Pool::Idle& conn) {
    for (auto& p : pairs_)
      if (p.mine == conn.fd) return ::fcntl(p.mine, F_GETFD) < 0 && errno == EBADF;
    return false;
  }
  void TearDown() override {
    for (auto& p : pairs_) ::close(p.other);
  }
  std::vector<Pair> pairs_;
};

TEST_F(PoolTest, KeepsTwoPerHostMostRecentFirst) {
  Pool pool({100, 2, 90s});
  auto a = open(), b = open(), c = open();
  pool.Put("h:1", a);
  pool.Put("h:1", b);
  pool.Put("h:1", c);
  EXPECT_TRUE(closedByPool(c)) << "a third idle connection for the host is closed";
  EXPECT_EQ(pool.IdleCount("h:1"), 2u);
  EXPECT_EQ(pool.Take("h:1")->fd, b.fd);
  EXPECT_EQ(pool.Take("h:1")->fd, a.fd);
  EXPECT_FALSE(pool.Take("h:1"));
  EXPECT_FALSE(pool.Take("other:1"));
  ::close(a.fd);
  ::close(b.fd);
}

TEST_F(PoolTest, TotalLimitClosesTheOldest) {
  Pool pool({3, 2, 90s});
  auto a = open(), b = open(), c = open(), d = open();
  pool.Put("a:1", a);
  pool.Put("b:1", b);
  pool.Put("c:1", c);
  pool.Put("d:1", d);
  EXPECT_TRUE(closedByPool(a));
  EXPECT_EQ(pool.IdleCount(), 3u);
  EXPECT_FALSE(pool.Take("a:1"));
  EXPECT_EQ(pool.Take("b:1")->fd, b.fd);
  ::close(b.fd);
}

TEST_F(PoolTest, IdleTimeoutAndDeadPeersAreSkipped) {
  Pool pool({100, 2, 90s});
  auto old = open();
  pool.Put("h:1", old);
  pool.Sweep(Pool::Clock::now() + 91s);
  EXPECT_TRUE(closedByPool(old));
  EXPECT_EQ(pool.IdleCount(), 0u);

  auto live = open(), dead = open();
  pool.Put("h:1", live);
  pool.Put("h:1", dead);
  ::shutdown(pairs_.back().other, SHUT_WR);  // the upstream closed `dead`
  EXPECT_EQ(pool.Take("h:1")->fd, live.fd);
  EXPECT_TRUE(closedByPool(dead));
  ::close(live.fd);
}

TEST_F(PoolTest, HandedBackConnectionGoesToTheOldestWaiter) {
  Pool pool({100, 2, 90s});
  std::vector<int> got;
  pool.Wait("h:1", [&](Pool::Idle c) { got.push_back(c.fd); });
  auto second = pool.Wait("h:1", [&](Pool::Idle c) { got.push_back(-c.fd); });
  auto a = open();
  pool.Put("h:1", a);
  EXPECT_EQ(got, std::vector<int>{a.fd});
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_TRUE(pool.CancelWait("h:1", second));
  EXPECT_FALSE(pool.CancelWait("h:1", second));
  auto b = open();
  pool.Put("h:1", b);
  EXPECT_EQ(pool.IdleCount("h:1"), 1u) << "no waiter left: the connection goes idle";
  ::close(a.fd);
}

}  // namespace
