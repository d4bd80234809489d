// The idle pool's limits and its hand-over to waiting requests, with real
// descriptors (socket pairs) so that closing is observable.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "platform/httpclient/lease.hpp"
#include "platform/httpclient/pool.hpp"

namespace {

using platform::httpclient::CloseIdle;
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
    Pool::Idle idle;
    idle.fd = fds[0];
    return idle;
  }
  // Judged from the test's own end: the pool's descriptor number may already
  // be reused by a loop thread that started meanwhile.
  bool closedByPool(const Pool::Idle& conn) {
    // The latest pair: descriptor numbers the pool closed come back.
    for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
      auto& p = *it;
      if (p.mine != conn.fd) continue;
      char byte;
      const auto got = ::recv(p.other, &byte, 1, MSG_DONTWAIT);
      return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    return false;
  }
  void TearDown() override {
    for (auto& p : pairs_) ::close(p.other);
  }
  std::vector<Pair> pairs_;
};

TEST_F(PoolTest, KeepsTwoPerHostMostRecentFirst) {
  // A long bound, so a descheduled test thread does not see it pass.
  Pool pool({100, 2, 90s, 5ms, 2s});
  auto a = open(), b = open(), c = open();
  pool.Put("h:1", a);
  pool.Put("h:1", b);
  pool.Put("h:1", c);
  EXPECT_FALSE(closedByPool(c)) << "a third idle connection lingers for the next request";
  EXPECT_EQ(pool.Lingering("h:1"), 1u);
  pool.Sweep(Pool::Clock::now() + 2s);
  EXPECT_TRUE(closedByPool(c)) << "then it is closed";
  EXPECT_EQ(pool.IdleCount("h:1"), 2u);
  EXPECT_EQ(pool.Take("h:1")->fd, b.fd);
  EXPECT_EQ(pool.Take("h:1")->fd, a.fd);
  EXPECT_FALSE(pool.Take("h:1"));
  EXPECT_FALSE(pool.Take("other:1"));
  ::close(a.fd);
  ::close(b.fd);
}

// A burst hands back more connections than the limits keep: each lingers for
// the requests that follow at once, and the pool settles back to the limits
// by itself once the burst is over, keeping a lingering one where a kept one
// was taken meanwhile.
TEST_F(PoolTest, SurplusLingersThenSettlesBackToTheLimits) {
  // The bound is long enough that a descheduled test thread does not see the
  // burst go before it takes from it, short enough to wait for.
  Pool pool({100, 2, 90s, 5ms, 400ms});
  int loopA = 0, loopB = 0;
  auto first = open();
  pool.Put("warm:1", first);  // starts the sweeper, which then waits long
  std::this_thread::sleep_for(20ms);

  std::vector<Pool::Idle> burst;
  for (int i = 0; i < 10; ++i) {
    burst.push_back(open());
    burst.back().loop = i == 1 ? &loopA : &loopB;
    pool.Put("h:1", burst.back());
  }
  EXPECT_EQ(pool.IdleCount("h:1"), 10u);
  EXPECT_EQ(pool.Lingering("h:1"), 8u);
  auto again = pool.Take("h:1", &loopB);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fd, burst.back().fd) << "the most recent one serves the next request";
  pool.Put("h:1", *again);
  auto kept = pool.Take("h:1", &loopA);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->fd, burst[1].fd) << "a kept one, parked on the lessee's loop";

  const auto deadline = Pool::Clock::now() + 5s;
  while (pool.IdleCount("h:1") > 2 && Pool::Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.IdleCount("h:1"), 2u) << "settled without another call";
  EXPECT_EQ(pool.Lingering("h:1"), 0u);
  EXPECT_FALSE(closedByPool(burst[0]));
  EXPECT_FALSE(closedByPool(burst[2])) << "the oldest lingering one took the free place";
  // The sweeper counts a connection out before it closes it.
  for (std::size_t i = 3; i < burst.size(); ++i) {
    const auto closeBy = Pool::Clock::now() + 2s;
    while (!closedByPool(burst[i]) && Pool::Clock::now() < closeBy)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(closedByPool(burst[i])) << i;
  }
  ::close(burst[1].fd);
}

// A lingering connection ages with its loop: it goes after the linger once
// its loop has handed back a few dozen others meanwhile, while one on a loop
// that did nothing (not scheduled) stays until the bound. The linger
// stretches to twice the longest recent wait of a lingering connection that
// was taken again.
TEST_F(PoolTest, LingerAgesWithItsLoopAndTheWaves) {
  Pool pool({100, 2, 90s, 5ms, 1s});
  int busy = 0, paused = 0;
  auto on = [&](int& loop) {
    auto c = open();
    c.loop = &loop;
    return c;
  };
  pool.Put("h:1", on(busy));
  pool.Put("h:1", on(busy));
  auto passedOver = on(busy), stalled = on(paused);
  pool.Put("h:1", passedOver);
  pool.Put("h:1", stalled);
  for (int i = 0; i < 64; ++i) pool.Put("other:1", on(busy));
  pool.Sweep(Pool::Clock::now() + 5ms);
  EXPECT_TRUE(closedByPool(passedOver));
  EXPECT_FALSE(closedByPool(stalled));
  pool.Sweep(Pool::Clock::now() + 1s);
  EXPECT_TRUE(closedByPool(stalled)) << "the bound holds whatever the loop does";

  auto wave = on(busy);
  pool.Put("h:1", wave);
  std::this_thread::sleep_for(20ms);
  auto again = pool.Take("h:1", &busy);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->fd, wave.fd);
  pool.Put("h:1", *again);  // taken after 20 ms: the linger is now 40 ms
  for (int i = 0; i < 64; ++i) pool.Put("other:1", on(busy));
  pool.Sweep(Pool::Clock::now() + 10ms);
  EXPECT_FALSE(closedByPool(wave));
  pool.Sweep(Pool::Clock::now() + 1s);
  EXPECT_TRUE(closedByPool(wave));
}

// A busy loop's lingering connections stay while its connections to the
// host are no more than it had leased at once lately: the next wave needs
// them. The oldest beyond that goes as before, and all go once the demand
// has been low for a span.
TEST_F(PoolTest, LingerFollowsItsLoopsRecentDemand) {
  Pool pool({100, 2, 90s, 5ms, 1s, 250ms});
  int busy = 0;
  auto on = [&] {
    auto c = open();
    c.loop = &busy;
    return c;
  };
  const auto start = Pool::Clock::now();
  for (int i = 0; i < 3; ++i) pool.Lent("h:1", &busy);  // three in use at once
  std::vector<Pool::Idle> wave;
  for (int i = 0; i < 4; ++i) {
    wave.push_back(on());
    pool.Put("h:1", wave.back());  // the fourth was never leased: one too many
  }
  ASSERT_EQ(pool.Lingering("h:1"), 2u);
  for (int i = 0; i < 64; ++i) pool.Put("other:1", on());
  // Timed from the last hand-back, however long the steps above took.
  const auto shelved = Pool::Clock::now();
  // The pool's own sweeper runs on real time: steps slower than its linger
  // race it.
  if (shelved - start > 2ms) GTEST_SKIP() << "too slow a machine to time the linger";
  pool.Sweep(shelved + 10ms);
  EXPECT_TRUE(closedByPool(wave[2])) << "beyond the demand, the oldest goes after the linger";
  EXPECT_FALSE(closedByPool(wave[3])) << "within it, one stays for the next wave";
  EXPECT_EQ(pool.Lingering("h:1"), 1u);
  pool.Sweep(shelved + 300ms);
  EXPECT_TRUE(closedByPool(wave[3])) << "a span with nothing leased ends the demand";
  EXPECT_EQ(pool.IdleCount("h:1"), 2u);
  ::close(wave[0].fd);
  ::close(wave[1].fd);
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
  pool.Wait("h:1", [&](Pool::Idle c, const std::string&) { got.push_back(c.fd); });
  auto second = pool.Wait("h:1", [&](Pool::Idle c, const std::string&) { got.push_back(-c.fd); });
  auto a = open();
  pool.Put("h:1", a);
  EXPECT_EQ(got, std::vector<int>{a.fd});
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_TRUE(pool.CancelWait("h:1", second.id));
  EXPECT_FALSE(pool.CancelWait("h:1", second.id));
  auto b = open();
  pool.Put("h:1", b);
  EXPECT_EQ(pool.IdleCount("h:1"), 1u) << "no waiter left: the connection goes idle";
  ::close(a.fd);
}

// A request served by a handed-back connection leaves its dial to the next
// request: no dial is started while enough are under way, and every dialled
// connection reaches a waiter instead of overflowing the two idle places.
TEST_F(PoolTest, DialsServeWhoeverWaitsLongest) {
  Pool pool({100, 2, 90s});
  std::vector<std::pair<char, int>> got;
  auto waiter = [&](char who) {
    return [&got, who](Pool::Idle c, const std::string&) { got.emplace_back(who, c.fd); };
  };
  EXPECT_TRUE(pool.Wait("h:1", waiter('A')).dial);
  EXPECT_TRUE(pool.Wait("h:1", waiter('B')).dial);
  auto back = open();
  pool.Put("h:1", back);  // A is served by a connection handed back
  EXPECT_FALSE(pool.Wait("h:1", waiter('C')).dial) << "two dials already cover B and C";
  EXPECT_EQ(pool.Dialing("h:1"), 2u);

  auto d1 = open(), d2 = open();
  d1.dialed = d2.dialed = true;
  pool.DialDone("h:1", d1, "");
  pool.DialDone("h:1", d2, "");
  using Got = std::vector<std::pair<char, int>>;
  EXPECT_EQ(got, (Got{{'A', back.fd}, {'B', d1.fd}, {'C', d2.fd}}));
  EXPECT_EQ(pool.Dialing("h:1"), 0u);
  EXPECT_EQ(pool.IdleCount(), 0u);
  EXPECT_FALSE(closedByPool(d1) || closedByPool(d2));

  // With no one waiting, a finished dial only fills the idle places. (A, B
  // and C are done first: while they hold connections, D would wait for one.)
  for (int i = 0; i < 3; ++i) pool.Closed("h:1");
  EXPECT_TRUE(pool.Wait("h:1", waiter('D')).dial);
  pool.Put("h:1", open());
  auto late = open();
  pool.DialDone("h:1", late, "");
  EXPECT_EQ(pool.IdleCount("h:1"), 1u);
  for (auto fd : {back.fd, d1.fd, d2.fd, got.back().second}) ::close(fd);
}

// While connections to a host are leased, a request that finds nothing idle
// is told to wait a grace for one of them; with none leased it dials at once.
TEST_F(PoolTest, GraceBeforeDialOnlyWhileConnectionsAreLeased) {
  Pool pool({100, 2, 90s});
  std::vector<int> got;
  auto waiter = [&](Pool::Idle c, const std::string&) { got.push_back(c.fd); };
  auto first = pool.Wait("h:1", waiter);
  EXPECT_TRUE(first.dial && first.grace == 0s) << "nothing leased: dial at once";
  auto dialed = open();
  pool.DialDone("h:1", dialed, "");
  EXPECT_EQ(pool.Leased("h:1"), 1u);

  auto served = pool.Wait("h:1", waiter);
  EXPECT_TRUE(served.grace > 0s && !served.dial);
  EXPECT_EQ(pool.Dialing("h:1"), 0u);
  pool.Put("h:1", dialed);  // handed back within the grace
  EXPECT_EQ(got, (std::vector<int>{dialed.fd, dialed.fd}));
  EXPECT_FALSE(pool.DialAfterGrace("h:1", served.id)) << "served: no dial";

  auto late = pool.Wait("h:1", waiter);
  EXPECT_GT(late.grace, 0s);
  EXPECT_TRUE(pool.DialAfterGrace("h:1", late.id)) << "nothing came back: dial";
  EXPECT_EQ(pool.Dialing("h:1"), 1u);
  EXPECT_TRUE(pool.CancelWait("h:1", late.id));
  EXPECT_FALSE(pool.DialAfterGrace("h:1", late.id)) << "withdrawn waiters do not dial";
  pool.DialDone("h:1", open(), "");  // no one waits: goes idle
  EXPECT_EQ(pool.IdleCount("h:1"), 1u);

  pool.Closed("h:1");  // the only leased connection ends without coming back
  EXPECT_EQ(pool.Leased("h:1"), 0u);
  ASSERT_TRUE(pool.Take("h:1"));
  EXPECT_GT(pool.Wait("h:1", waiter).grace, 0s) << "a Take counts as leased";
  ::close(dialed.fd);
}

// A request waits for a hand-back while connections come back often, and
// dials at once when they come back seldom or its turn would be more than a
// millisecond off.
TEST(DialGrace, WaitsOnlyWhileAHandBackShouldComeSoon) {
  using platform::httpclient::DialGrace;
  constexpr auto unknown = Pool::Clock::duration::max();
  struct Case {
    std::size_t ahead;
    Pool::Clock::duration interval, sinceLast;
    std::optional<Pool::Clock::duration> grace;
  } cases[] = {
      {1, unknown, 0us, 200us},                       // nothing timed yet: only what is on its way
      {1, 20us, 2s, 200us},                           // after a quiet spell, likewise
      {1, 20us, 5us, 900us},                          // frequent hand-backs: wait for one
      {40, 20us, 5us, 900us},                         // a queue that moves fast waits too
      {1, 900us, 1ms, 900us},   {1, 901us, 1ms, {}},  // hand-backs seldom: dial
      {50, 20us, 5us, {}},                            // the turn would be past 1 ms: dial
  };
  for (const auto& c : cases)
    EXPECT_EQ(DialGrace(c.ahead, c.interval, c.sinceLast), c.grace)
        << c.ahead << " ahead, every " << c.interval.count() << " ns";
}

// Hand-backs are timed per host: right after two came back moments apart, a
// request that finds nothing idle waits instead of dialing.
TEST_F(PoolTest, GraceUsesTheTimedHandBacks) {
  Pool pool({100, 2, 90s});
  auto ignore = [](Pool::Idle, const std::string&) {};
  ASSERT_TRUE(pool.Wait("h:1", ignore).dial);
  auto a = open(), b = open();
  pool.DialDone("h:1", a, "");  // leased by the first waiter
  ASSERT_TRUE(pool.Take("h:1") == std::nullopt);
  pool.Lent("h:1");
  auto warm = open();
  pool.Put("other:1", warm);  // the first idle connection starts the sweeper's loop
  const auto start = Pool::Clock::now();
  pool.Put("h:1", a);
  pool.Put("h:1", b);  // two hand-backs moments apart
  ASSERT_TRUE(pool.Take("h:1"));
  ASSERT_TRUE(pool.Take("h:1"));
  auto soon = pool.Wait("h:1", ignore);
  if (Pool::Clock::now() - start > 5ms) GTEST_SKIP() << "too slow a machine to time hand-backs";
  EXPECT_FALSE(soon.dial);
  EXPECT_GT(soon.grace, 0s);
  ::close(a.fd);
  ::close(b.fd);
}

// The grace follows hand-backs under a millisecond apart: a test whose timed
// steps took longer than this (a loaded machine, a sanitizer build) has
// nothing to check.
constexpr auto kTimedSpan = 800us;

// A loop whose requests are all served by hand-backs never has a grace run
// out, so it would never dial: with fewer connections than requests at once,
// every request that finds them all leased would wait. Graces in quick
// succession make every eighth request dial instead, and the count starts
// again after that dial.
TEST_F(PoolTest, RequestsThatKeepWaitingDialOneMore) {
  Pool pool({100, 2, 90s});
  std::vector<int> got;
  auto waiter = [&](Pool::Idle c, const std::string&) { got.push_back(c.fd); };
  ASSERT_TRUE(pool.Wait("h:1", waiter).dial);
  auto conn = open();
  pool.DialDone("h:1", conn, "");  // leased by the first waiter
  const auto start = Pool::Clock::now();
  auto gracesBeforeDial = [&] {
    for (int graces = 0; graces < 20; ++graces) {
      if (pool.Wait("h:1", waiter).dial) return graces;
      pool.Put("h:1", conn);  // the waiter is served by the hand-back
    }
    return -1;
  };
  const int first = gracesBeforeDial();
  pool.DialDone("h:1", open(), "");  // that dial's connection goes to its waiter
  const int second = gracesBeforeDial();
  if (Pool::Clock::now() - start > kTimedSpan) GTEST_SKIP() << "too slow a machine to time graces";
  EXPECT_EQ(first, 7);
  EXPECT_EQ(second, 7);
  EXPECT_EQ(got.size(), 1u + 7 + 1 + 7);
  pool.DialDone("h:1", open(), "");
  for (int fd : std::set<int>(got.begin(), got.end())) ::close(fd);
}

// A connection handed back on a loop serves a waiter on that same loop before
// older waiters elsewhere, and an idle one parked there is taken first by a
// request on that loop.
TEST_F(PoolTest, PrefersWaitersAndIdleConnectionsOnTheSameLoop) {
  Pool pool({100, 2, 90s});
  int loopA = 0, loopB = 0;
  std::vector<std::pair<char, int>> got;
  auto waiter = [&](char who) {
    return [&got, who](Pool::Idle c, const std::string&) { got.emplace_back(who, c.fd); };
  };
  auto onLoop = [&](Pool::Idle c, const void* loop) {
    c.loop = loop;
    return c;
  };
  ASSERT_TRUE(pool.Wait("h:1", waiter('B'), &loopB).dial);
  ASSERT_TRUE(pool.Wait("h:1", waiter('A'), &loopA).dial);
  auto a = onLoop(open(), &loopA);
  pool.Lent("h:1");
  const auto start = Pool::Clock::now();  // loopA's hand-backs are timed from here
  pool.Put("h:1", a);
  EXPECT_EQ(got, (std::vector<std::pair<char, int>>{{'A', a.fd}})) << "B waited longer, A is local";
  pool.DialDone("h:1", std::nullopt, "dial failed");  // one dial left for B
  auto b = onLoop(open(), &loopB);
  pool.DialDone("h:1", b, "");
  EXPECT_EQ(got.back(), std::make_pair('B', b.fd));

  pool.Put("h:1", a);
  pool.Put("h:1", b);  // b went idle last
  EXPECT_EQ(pool.Take("h:1", &loopA)->fd, a.fd);
  auto early = pool.Take("h:1", &loopA);
  if (Pool::Clock::now() - start > kTimedSpan)
    GTEST_SKIP() << "too slow a machine to time hand-backs";
  EXPECT_FALSE(early) << "a comes back to loopA soon: b stays on loopB";
  pool.Closed("h:1", &loopA);  // a ended instead: nothing is coming on loopA
  EXPECT_EQ(pool.Take("h:1", &loopA)->fd, b.fd) << "then the other loop's";
  ::close(a.fd);
  ::close(b.fd);
}

// Connections stay on their loop while it is busy: a request on a loop whose
// hand-backs come often waits its grace for one of them, and a hand-back on
// another loop does not go to it meanwhile. Once the grace has passed, it
// takes the other loop's idle connection rather than dial, or, with none,
// dials and may then be served from any loop.
TEST_F(PoolTest, AWaiterInItsGraceIsLeftToItsOwnLoop) {
  Pool pool({100, 2, 90s});
  int loopA = 0, loopB = 0;
  std::vector<int> got;
  auto waiter = [&](Pool::Idle c, const std::string&) { got.push_back(c.fd); };
  auto on = [&](const void* loop) {
    auto c = open();
    c.loop = loop;
    return c;
  };
  auto a1 = on(&loopA), a2 = on(&loopA);
  const auto start = Pool::Clock::now();
  pool.Put("h:1", a1);
  pool.Put("h:1", a2);  // loopA's hand-backs are timed, moments apart
  ASSERT_TRUE(pool.Take("h:1", &loopA));
  ASSERT_TRUE(pool.Take("h:1", &loopA));  // both leased on loopA
  auto b1 = on(&loopB);
  pool.Put("h:1", b1);
  auto early = pool.Take("h:1", &loopA);
  auto first = pool.Wait("h:1", waiter, &loopA);
  if (Pool::Clock::now() - start > kTimedSpan)
    GTEST_SKIP() << "too slow a machine to time hand-backs";
  EXPECT_FALSE(early) << "a1 and a2 come back to loopA soon: b1 stays on loopB";
  ASSERT_GT(first.grace, 0s);
  ASSERT_FALSE(first.dial);
  auto b2 = on(&loopB);
  pool.Put("h:1", b2);
  EXPECT_TRUE(got.empty()) << "b2 stays on loopB during the grace";
  EXPECT_EQ(pool.IdleCount("h:1"), 2u);
  auto elsewhere = pool.TakeElsewhere("h:1", first.id);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->fd, b2.fd) << "after the grace, the most recent elsewhere";
  EXPECT_FALSE(pool.CancelWait("h:1", first.id)) << "no longer waiting";
  EXPECT_EQ(pool.Leased("h:1"), 3u);

  auto second = pool.Wait("h:1", waiter, &loopA);
  if (Pool::Clock::now() - start > kTimedSpan)
    GTEST_SKIP() << "too slow a machine to time hand-backs";
  ASSERT_GT(second.grace, 0s);
  ASSERT_TRUE(pool.Take("h:1", &loopB));  // b1: nothing idle any more
  EXPECT_FALSE(pool.TakeElsewhere("h:1", second.id));
  EXPECT_TRUE(pool.DialAfterGrace("h:1", second.id));
  auto b3 = on(&loopB);
  pool.Put("h:1", b3);
  EXPECT_EQ(got, std::vector<int>{b3.fd}) << "past its grace, any loop serves it";
  for (auto& c : {a1, a2, b1, b2, b3}) ::close(c.fd);
}

// A parked socket is taken as it is on its own loop, and moved to another
// loop by its descriptor; either way it still carries the bytes.
TEST(AdoptIdle, KeepsTheSocketOnItsLoopAndMovesItElsewhere) {
  namespace asio = boost::asio;
  using asio::ip::tcp;
  asio::io_context home, other;
  tcp::acceptor listener(home, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(home);
  client.connect(listener.local_endpoint());
  tcp::socket server = listener.accept();

  auto parked = [&](tcp::socket& s) {
    Pool::Idle idle;
    idle.fd = s.native_handle();
    idle.loop = &asio::query(home.get_executor(), asio::execution::context);
    idle.parked = std::make_shared<platform::httpclient::ParkedSocket>(std::move(s));
    return idle;
  };
  boost::system::error_code ec;
  auto idle = parked(client);
  const int fd = idle.fd;
  tcp::socket same = platform::httpclient::AdoptIdle(idle, home.get_executor(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(same.native_handle(), fd);
  EXPECT_FALSE(idle.parked) << "the pool's reference is gone";

  auto again = parked(same);
  tcp::socket moved = platform::httpclient::AdoptIdle(again, other.get_executor(), ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(&moved.get_executor().context(), &other);
  asio::write(moved, asio::buffer("ping", 4));
  char buf[4];
  asio::read(server, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 4), "ping");
}

// A connected TCP pair on a loop: the proxy's end parked as the pool keeps it,
// the upstream's end kept by the test.
struct Parked {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket upstream{io};
  Pool::Idle idle;
  Parked() {
    namespace asio = boost::asio;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket proxy(io);
    proxy.connect(listener.local_endpoint());
    upstream = listener.accept();
    proxy.non_blocking(true);
    idle.fd = proxy.native_handle();
    idle.loop = &asio::query(io.get_executor(), asio::execution::context);
    idle.parked = std::make_shared<platform::httpclient::ParkedSocket>(std::move(proxy));
  }
  // Runs the loop until the pool holds nothing for key, or a second passed.
  void runUntilGone(Pool& pool, const std::string& key) {
    const auto deadline = Pool::Clock::now() + 1s;
    while (pool.IdleCount(key) > 0 && Pool::Clock::now() < deadline) io.run_one_for(10ms);
  }
  bool closedByPool() {
    char byte;
    boost::system::error_code ec;
    upstream.non_blocking(true);
    upstream.read_some(boost::asio::buffer(&byte, 1), ec);
    return ec && ec != boost::asio::error::would_block;
  }
};

// Whatever an upstream sends on a connection while it sits idle would be read
// as the answer to the next request leased on it, whoever sent that: the
// watch retires the connection at once. Bytes get one log line, quoted; an
// end of stream is the upstream's right and gets none.
TEST(IdleWatch, RetiresAConnectionTheUpstreamSpeaksOrClosesOn) {
  struct Case {
    const char* name;
    std::string sent;  // empty: the upstream closes
    std::string logged;
  } cases[] = {
      {"late answer", "HTTP/1.1 200 OK\r\nSet-Cookie: session=stolen\r\n\r\n",
       R"(http: upstream u:1 sent bytes on an idle connection, closing it: "HTTP/1.1 200 OK\r\nSet-Cookie: ses")"
       "\n"},
      {"binary", std::string("\x00\xff\"\\", 4),
       R"(http: upstream u:1 sent bytes on an idle connection, closing it: "\x00\xff\"\\")"
       "\n"},
      {"end of stream", "", ""},
  };
  for (const auto& c : cases) {
    Parked conn;
    Pool pool({100, 2, 90s});
    pool.Lent("u:1");
    pool.Put("u:1", conn.idle);
    ASSERT_EQ(pool.IdleCount("u:1"), 1u);
    if (c.sent.empty())
      conn.upstream.shutdown(boost::asio::socket_base::shutdown_send);
    else
      boost::asio::write(conn.upstream, boost::asio::buffer(c.sent));
    ::testing::internal::CaptureStderr();
    conn.runUntilGone(pool, "u:1");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(pool.IdleCount("u:1"), 0u) << c.name;
    EXPECT_FALSE(pool.Take("u:1")) << c.name;
    EXPECT_TRUE(conn.closedByPool()) << c.name;
    const auto stamp = logged.find(' ', logged.find(' ') + 1);  // after date and time
    EXPECT_EQ(stamp == std::string::npos ? logged : logged.substr(stamp + 1), c.logged) << c.name;
  }
}

// A lessee on the connection's own loop trusts a pending watch instead of
// checking the socket, so the watch must have seen what came before it
// began: bytes sent before the hand-back are found whether the lessee comes
// at once (before the loop ran the watch's start) or after, on either loop.
TEST(IdleWatch, BytesSentBeforeTheHandBackAreFoundByEveryLessee) {
  namespace asio = boost::asio;
  struct Case {
    const char* name;
    bool sent;
    bool loopRuns;  // between the hand-back and the lease
    bool ownLoop;
    bool lent;
  } cases[] = {
      {"quiet, taken on its loop", false, true, true, true},
      {"quiet, taken at once", false, false, true, true},
      {"spoke, taken at once on its loop", true, false, true, false},
      {"spoke, taken on its loop after a turn", true, true, true, false},
      {"spoke, taken at once elsewhere", true, false, false, false},
  };
  for (const auto& c : cases) {
    Parked conn;
    asio::io_context other;
    Pool pool({100, 2, 90s});
    if (c.sent) {
      asio::write(conn.upstream, asio::buffer("HTTP/1.1 200 OK\r\n", 17));
      pollfd arrived{conn.idle.fd, POLLIN, 0};
      ASSERT_EQ(::poll(&arrived, 1, 1000), 1) << c.name;
    }
    ::testing::internal::CaptureStderr();
    pool.Lent("u:1");
    pool.Put("u:1", conn.idle);
    if (c.loopRuns) conn.io.poll();
    auto& loop = c.ownLoop ? conn.io : other;
    auto taken = pool.Take("u:1", &asio::query(loop.get_executor(), asio::execution::context));
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(taken.has_value(), c.lent) << c.name;
    if (c.sent) {
      EXPECT_NE(logged.find("sent bytes on an idle connection"), std::string::npos) << c.name;
    }
    if (taken) {
      boost::system::error_code ec;
      auto socket = platform::httpclient::AdoptIdle(*taken, loop.get_executor(), ec);
      EXPECT_FALSE(ec) << c.name;
    } else {
      EXPECT_TRUE(conn.closedByPool()) << c.name;
    }
    conn.io.poll();
  }
}

// The watch costs a lease nothing: taken on its own loop or moved to
// another, the connection carries the next exchange, and the ended watch
// leaves it alone.
TEST(IdleWatch, EndsWhenTheConnectionIsLeased) {
  namespace asio = boost::asio;
  Parked conn;
  asio::io_context other;
  Pool pool({100, 2, 90s});
  for (auto* loop : {&conn.io, &other}) {
    pool.Lent("u:1");
    pool.Put("u:1", conn.idle);
    conn.io.poll();
    auto taken = pool.Take("u:1", &asio::query(loop->get_executor(), asio::execution::context));
    ASSERT_TRUE(taken);
    boost::system::error_code ec;
    auto socket = platform::httpclient::AdoptIdle(*taken, loop->get_executor(), ec);
    ASSERT_FALSE(ec);
    asio::write(conn.upstream, asio::buffer("answer", 6));
    conn.io.poll();
    other.poll();
    char got[6];
    asio::read(socket, asio::buffer(got));
    EXPECT_EQ(std::string(got, 6), "answer");
    conn.idle.fd = socket.native_handle();
    conn.idle.parked = std::make_shared<platform::httpclient::ParkedSocket>(std::move(socket));
    conn.idle.loop = &asio::query(loop->get_executor(), asio::execution::context);
  }
  CloseIdle(conn.idle);
}

// Bytes that came before the watch began (or with no watch at all) are
// found by the lease's own check: the connection is closed, never lent.
TEST_F(PoolTest, TakeSkipsAConnectionWithBytesPending) {
  Pool pool({100, 2, 90s});
  auto quiet = open(), chatty = open();
  pool.Put("h:1", quiet);
  pool.Put("h:1", chatty);
  ASSERT_EQ(::send(pairs_.back().other, "HTTP/1.1 200", 12, 0), 12);
  ::testing::internal::CaptureStderr();
  auto taken = pool.Take("h:1");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->fd, quiet.fd);
  EXPECT_TRUE(closedByPool(chatty));
  EXPECT_NE(logged.find(R"(closing it: "HTTP/1.1 200")"), std::string::npos) << logged;
  EXPECT_EQ(pool.Leased("h:1"), 1u);
  ::close(quiet.fd);
}

TEST_F(PoolTest, DialFailureReachesAWaiterOnlyWhenNoOtherDialCanServeIt) {
  Pool pool({100, 2, 90s});
  std::vector<std::string> errors;
  auto waiter = [&](Pool::Idle c, const std::string& error) {
    if (c.fd < 0) errors.push_back(error);
  };
  EXPECT_TRUE(pool.Wait("h:1", waiter).dial);
  EXPECT_TRUE(pool.Wait("h:1", waiter).dial);
  auto back = open();
  pool.Put("h:1", back);  // the first waiter is served; one waiter, two dials
  pool.DialDone("h:1", std::nullopt, "dial tcp h:1: connect: refused");
  EXPECT_TRUE(errors.empty()) << "the other dial still serves the remaining waiter";
  pool.DialDone("h:1", std::nullopt, "dial tcp h:1: connect: refused");
  EXPECT_EQ(errors, std::vector<std::string>{"dial tcp h:1: connect: refused"});
  EXPECT_EQ(pool.Dialing("h:1"), 0u);
  ::close(back.fd);
}

// The grace through Acquire, on a real loop and a real listener: a leased
// connection handed back during the grace serves the waiter without a dial;
// when none comes back the waiter dials after the grace.
TEST(AcquireGrace, WaitsForAHandBackThenDials) {
  namespace asio = boost::asio;
  using platform::httpclient::Acquire;
  using platform::httpclient::Lease;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string key = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  Pool pool({100, 2, 90s});
  auto localPort = [](Lease& lease) {
    return dynamic_cast<platform::io::TcpStream&>(lease.Stream()).Socket().local_endpoint().port();
  };

  bool finished = false;
  asio::co_spawn(
      io,
      [&]() -> platform::task::Task<void> {
        std::string error;
        auto a = co_await Acquire(pool, key, false, nullptr, error);
        EXPECT_TRUE(a) << error;
        if (!a) co_return;
        const auto aPort = localPort(*a);

        // Handed back while the next request waits: that request takes it.
        asio::post(io, [&] { a->Release(true); });
        auto b = co_await Acquire(pool, key, false, nullptr, error);
        EXPECT_TRUE(b) << error;
        if (!b) co_return;
        EXPECT_EQ(localPort(*b), aPort);
        EXPECT_TRUE(b->Reused());
        EXPECT_EQ(pool.Dialing(key), 0u) << "no dial was started for b";

        // b stays leased and nothing comes back: c dials after the grace.
        const auto start = std::chrono::steady_clock::now();
        auto c = co_await Acquire(pool, key, false, nullptr, error);
        EXPECT_TRUE(c) << error;
        if (!c) co_return;
        EXPECT_NE(localPort(*c), aPort);
        EXPECT_FALSE(c->Reused());
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100us);
        EXPECT_EQ(pool.Leased(key), 2u);
        c->Release(false);
        b->Release(false);
        EXPECT_EQ(pool.Leased(key), 0u);
        finished = true;
        io.stop();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(finished);
}

// A connection handed straight to a waiting request is checked like one taken
// from the idle lists: bytes the upstream sent on it meanwhile make the
// request dial its own instead.
TEST(Acquire, AWaiterRefusesAConnectionTheUpstreamSpokeOn) {
  namespace asio = boost::asio;
  using platform::httpclient::Acquire;
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string key = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
  Pool pool({100, 2, 90s});

  bool finished = false;
  std::string logged;
  asio::co_spawn(
      io,
      [&]() -> platform::task::Task<void> {
        std::string error;
        auto a = co_await Acquire(pool, key, false, nullptr, error);
        EXPECT_TRUE(a) << error;
        if (!a) co_return;
        const auto aPort =
            dynamic_cast<platform::io::TcpStream&>(a->Stream()).Socket().local_endpoint().port();
        auto upstream = listener.accept();
        asio::write(upstream, asio::buffer("HTTP/1.1 200 OK\r\n\r\n", 19));

        ::testing::internal::CaptureStderr();
        asio::post(io, [&] { a->Release(true); });
        auto b = co_await Acquire(pool, key, false, nullptr, error);
        logged = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(b) << error;
        if (!b) co_return;
        EXPECT_NE(
            dynamic_cast<platform::io::TcpStream&>(b->Stream()).Socket().local_endpoint().port(),
            aPort);
        EXPECT_FALSE(b->Reused());
        EXPECT_EQ(pool.Leased(key), 1u);
        b->Release(false);
        finished = true;
        io.stop();
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(finished);
  EXPECT_NE(logged.find("sent bytes on an idle connection"), std::string::npos) << logged;
}

}  // namespace
