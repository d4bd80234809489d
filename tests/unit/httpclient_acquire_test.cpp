// Acquire on a real loop against a loopback listener, one row per way a
// lease can come about or fail: the idle connection as it was, one the
// upstream spoke on or closed while idle (replaced by a dial), a refused
// dial, a request already cancelled; and the lease's stream carrying bytes,
// then watched again once handed back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "platform/httpclient/lease.hpp"
#include "platform/io/tcp_stream.hpp"

namespace platform::httpclient {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Idle { kNone, kQuiet, kSpoke, kClosed };

struct Case {
  const char* name;
  Idle idle;            // the state of the one idle connection, if any
  bool listening;       // a dial is accepted
  bool cancelled;       // the request is cancelled before it asks
  bool leased;          // a lease comes
  bool reused;          // taken from the pool
  const char* failure;  // else this text (after "dial tcp <key>: " for a dial)
};

TEST(AcquireTable, EachWayALeaseComesOrFails) {
  const Case cases[] = {
      {"none-dials", Idle::kNone, true, false, true, false, ""},
      {"quiet-reused", Idle::kQuiet, true, false, true, true, ""},
      {"spoke-dials", Idle::kSpoke, true, false, true, false, ""},
      {"closed-dials", Idle::kClosed, true, false, true, false, ""},
      {"refused", Idle::kNone, false, false, false, false, "connect: Connection refused"},
      {"cancelled", Idle::kNone, true, true, false, false, "request canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string key = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    if (!c.listening) listener.close();
    Pool pool({100, 2, 90s});
    http::Cancellation cancel;
    if (c.cancelled) cancel.Cancel();
    bool finished = false;
    ::testing::internal::CaptureStderr();
    asio::co_spawn(
        io,
        [&]() -> task::Task<void> {
          std::string error;
          asio::ip::tcp::socket upstream(io);
          if (c.idle != Idle::kNone) {
            auto first = co_await Acquire(pool, key, false, nullptr, error);
            EXPECT_TRUE(first) << error;
            if (!first) co_return;
            upstream = listener.accept();
            first->Release(true);
            if (c.idle == Idle::kSpoke) asio::write(upstream, asio::buffer("late", 4));
            if (c.idle == Idle::kClosed) upstream.close();
            // Lets the pool's watch see what the upstream did.
            asio::steady_timer settle(io, 20ms);
            co_await settle.async_wait(asio::use_awaitable);
          }
          auto lease = co_await Acquire(pool, key, false, &cancel, error);
          EXPECT_EQ(bool(lease), c.leased);
          if (lease) {
            EXPECT_EQ(lease->Reused(), c.reused);
            EXPECT_EQ(error, "");
            if (!c.reused) upstream = listener.accept();
            // The stream is the connection: bytes go both ways.
            io::ErrorCode ec;
            co_await lease->Stream().Write(std::string_view("ping"), ec);
            EXPECT_FALSE(ec);
            char got[4];
            asio::read(upstream, asio::buffer(got));
            EXPECT_EQ(std::string_view(got, 4), "ping");
            asio::write(upstream, asio::buffer("pong", 4));
            std::size_t n = co_await lease->Stream().ReadSome(got, ec);
            EXPECT_EQ(std::string_view(got, n), "pong");
            lease->Release(true);
            // On the loop's shelf for a moment, then idle in the pool.
            EXPECT_EQ(pool.IdleCount(key), 0u);
            asio::steady_timer shelved(io, 10ms);
            co_await shelved.async_wait(asio::use_awaitable);
            EXPECT_EQ(pool.IdleCount(key), 1u);
            // Handed back again (a reused one in the parking it came in), it
            // is watched as before.
            asio::write(upstream, asio::buffer("late", 4));
            asio::steady_timer settle(io, 20ms);
            co_await settle.async_wait(asio::use_awaitable);
            EXPECT_EQ(pool.IdleCount(key), 0u);
          } else {
            const std::string want = std::string(c.failure) == "request canceled"
                                         ? c.failure
                                         : "dial tcp " + key + ": " + c.failure;
            EXPECT_EQ(error, want);
          }
          EXPECT_EQ(pool.Leased(key), 0u);
          finished = true;
        },
        asio::detached);
    io.run_for(5s);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
  }
}

// A connection handed back is taken again by the next request of its loop
// as it was, without the pool; one nobody takes goes to the pool a moment
// later. Bytes the upstream sent after its answer still make the next
// request dial its own.
TEST(HandBackShelf, TheNextRequestOfTheLoopTakesItUnlessTheUpstreamSpoke) {
  for (const bool spoke : {false, true}) {
    SCOPED_TRACE(spoke ? "spoke" : "quiet");
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string key = "127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    Pool pool({100, 2, 90s});
    auto localPort = [](Lease& lease) {
      return dynamic_cast<io::TcpStream&>(lease.Stream()).Socket().local_endpoint().port();
    };
    bool finished = false;
    std::string logged;
    asio::co_spawn(
        io,
        [&]() -> task::Task<void> {
          std::string error;
          auto a = co_await Acquire(pool, key, false, nullptr, error);
          EXPECT_TRUE(a) << error;
          if (!a) co_return;
          auto upstream = listener.accept();
          io::ErrorCode ec;
          co_await a->Stream().Write(std::string_view("ping"), ec);
          char got[64];
          asio::read(upstream, asio::buffer(got, 4));
          asio::write(upstream, asio::buffer("pong", 4));
          // A read that drains the socket, as an answer's last read mostly
          // does: the reactor knows it quiet from then on.
          EXPECT_EQ(co_await a->Stream().ReadSome(got, ec), 4u);
          const auto aPort = localPort(*a);

          ::testing::internal::CaptureStderr();
          a->Release(true);
          EXPECT_EQ(pool.IdleCount(key), 0u);
          EXPECT_EQ(pool.Leased(key), 1u) << "on the shelf, still leased as the pool sees it";
          if (spoke) {
            asio::write(upstream, asio::buffer("late", 4));
            // A poll takes the bytes' event in, and the loop acts on it in
            // the batch after: the reactor knows the socket drained no more.
            co_await asio::post(io, asio::use_awaitable);
            co_await asio::post(io, asio::use_awaitable);
          }
          auto b = co_await Acquire(pool, key, false, nullptr, error);
          logged = ::testing::internal::GetCapturedStderr();
          EXPECT_TRUE(b) << error;
          if (!b) co_return;
          EXPECT_EQ(localPort(*b) == aPort, !spoke);
          EXPECT_EQ(b->Reused(), !spoke);
          EXPECT_EQ(pool.Leased(key), 1u);

          asio::ip::tcp::socket dialed(io);
          if (spoke) dialed = listener.accept();
          b->Release(true);
          co_await asio::post(io, asio::use_awaitable);
          EXPECT_EQ(pool.IdleCount(key), 0u) << "still on the shelf";
          asio::steady_timer shelved(io, 10ms);
          co_await shelved.async_wait(asio::use_awaitable);
          EXPECT_EQ(pool.IdleCount(key), 1u) << "handed to the pool after its moment";
          EXPECT_EQ(pool.Leased(key), 0u);
          finished = true;
        },
        asio::detached);
    io.run_for(5s);
    EXPECT_TRUE(finished);
    EXPECT_EQ(logged.find("sent bytes on an idle connection") != std::string::npos, spoke)
        << logged;
  }
}

}  // namespace
}  // namespace platform::httpclient
