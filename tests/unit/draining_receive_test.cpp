// Reads that tell the reactor they drained the socket must never make it
// miss what comes after: bytes that arrive later, or an end of stream that
// arrived together with the last bytes (which a short read stops before).
// A miss shows as a read that never completes, so every case runs against
// a deadline.
#include "platform/io/draining_receive.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <string>

#include "platform/io/tcp_stream.hpp"

namespace platform::io {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A connected pair on loopback: the peer is driven synchronously from the
// loop's own thread, the near end is read through the code under test.
struct Pair {
  asio::io_context loop{1};
  tcp::socket peer{loop};
  tcp::socket near{loop};

  Pair() {
    tcp::acceptor acceptor(loop, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(near);
  }
  void send(std::string_view bytes) { asio::write(peer, asio::buffer(bytes)); }
  void end() { peer.shutdown(tcp::socket::shutdown_send); }
  // Waits (briefly) until the near end has something to read.
  void awaitReadable() {
    pollfd one{near.native_handle(), POLLIN, 0};
    ::poll(&one, 1, 1000);
  }
  // Runs the loop until it has nothing left or the deadline passes.
  void run() { loop.run_for(3s); }
};

// When the peer's bytes and its end reach the reader.
enum class Arrival {
  kBeforeTheFirstRead,        // both already there
  kTogetherWhileWaiting,      // one event brings both to a waiting read
  kAfterAShortReadEachAlone,  // bytes, then more bytes, then the end
};

class DrainingReads : public testing::TestWithParam<Arrival> {};

TEST_P(DrainingReads, EveryByteAndTheEndAreRead) {
  Pair pair;
  const Arrival arrival = GetParam();
  if (arrival == Arrival::kBeforeTheFirstRead) {
    pair.send("abc");
    pair.send("def");
    pair.end();
  }
  std::string got;
  bool ended = false;
  TcpStream stream(std::move(pair.near), "peer");
  asio::co_spawn(
      pair.loop,
      [&]() -> Task<void> {
        char buffer[64];
        for (;;) {
          ErrorCode ec;
          std::size_t n = co_await stream.ReadSome(buffer, ec);
          if (ec) {
            ended = ec == asio::error::eof;
            co_return;
          }
          got.append(buffer, n);
        }
      },
      asio::detached);
  asio::steady_timer later(pair.loop);
  if (arrival == Arrival::kTogetherWhileWaiting) {
    // The read is waiting by the time this runs; both leave in one go.
    later.expires_after(20ms);
    later.async_wait([&](ErrorCode) {
      pair.send("abcdef");
      pair.end();
    });
  } else if (arrival == Arrival::kAfterAShortReadEachAlone) {
    pair.send("abc");
    later.expires_after(20ms);
    later.async_wait([&](ErrorCode) {
      pair.send("def");
      later.expires_after(20ms);
      later.async_wait([&](ErrorCode) { pair.end(); });
    });
  }
  pair.run();
  EXPECT_EQ(got, "abcdef");
  EXPECT_TRUE(ended) << "the end of the stream was never read";
}

INSTANTIATE_TEST_SUITE_P(Arrivals, DrainingReads,
                         testing::Values(Arrival::kBeforeTheFirstRead,
                                         Arrival::kTogetherWhileWaiting,
                                         Arrival::kAfterAShortReadEachAlone));

// A watch that peeks after the socket was drained (as the departed-client
// watch does) still learns of a peer that ends while it waits, and of one
// whose end came with the bytes the last read took.
TEST(DrainingWatch, APeekAfterADrainingReadSeesTheEnd) {
  for (bool endWithTheBytes : {false, true}) {
    SCOPED_TRACE(endWithTheBytes ? "end with the bytes" : "end later");
    Pair pair;
    ErrorCode peekResult;
    bool peeked = false;
    asio::steady_timer later(pair.loop);
    asio::co_spawn(
        pair.loop,
        [&]() -> Task<void> {
          char buffer[64];
          ErrorCode ec;
          std::size_t n = co_await AsyncReceiveDraining(
              pair.near, asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
          EXPECT_EQ(std::string(buffer, n), "abc");
          char byte;
          co_await pair.near.async_receive(asio::buffer(&byte, 1), asio::socket_base::message_peek,
                                           asio::redirect_error(asio::use_awaitable, peekResult));
          peeked = true;
        },
        asio::detached);
    PrepareDrainingReads(pair.near);
    if (endWithTheBytes) {
      later.expires_after(20ms);
      later.async_wait([&](ErrorCode) {
        pair.send("abc");
        pair.end();
      });
    } else {
      pair.send("abc");
      later.expires_after(40ms);
      later.async_wait([&](ErrorCode) { pair.end(); });
    }
    pair.run();
    ASSERT_TRUE(peeked) << "the watch never woke";
    EXPECT_EQ(peekResult, asio::error::eof);
  }
}

// What is there is read at once; a socket known to be empty is not tried.
TEST(DrainingReadNow, TakesWhatIsThereAndNeverWaits) {
  Pair pair;
  PrepareDrainingReads(pair.near);
  char buffer[64];
  ErrorCode ec;
  // Nothing yet: would block, and says so without waiting.
  EXPECT_EQ(ReceiveDrainingNow(pair.near, asio::buffer(buffer), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  pair.send("abc");
  pair.awaitReadable();
  // The socket is not known to be readable until the loop has seen it; a
  // forced try reads it.
  std::size_t n = ReceiveDrainingNow(pair.near, asio::buffer(buffer), ec, {.evenIfQuiet = true});
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buffer, n), "abc");
  pair.end();
  pair.awaitReadable();
  n = ReceiveDrainingNow(pair.near, asio::buffer(buffer), ec, {.evenIfQuiet = true});
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// Known drained after a read emptied the socket, until the loop polls and
// sees more, or an end of stream; never before a read.
TEST(KnownDrained, HoldsFromADrainingReadUntilTheLoopSeesMore) {
  Pair pair;
  PrepareDrainingReads(pair.near);
  // Work outstanding, so that poll() runs the reactor.
  asio::steady_timer pending(pair.loop, 1h);
  pending.async_wait([](const ErrorCode&) {});
  char buffer[64];
  ErrorCode ec;
  auto readNow = [&] {
    return std::string(
        buffer, ReceiveDrainingNow(pair.near, asio::buffer(buffer), ec, {.evenIfQuiet = true}));
  };
  EXPECT_FALSE(KnownDrained(pair.near)) << "no read yet";
  pair.send("abc");
  pair.awaitReadable();
  EXPECT_EQ(readNow(), "abc");
  EXPECT_TRUE(KnownDrained(pair.near));

  pair.send("late");
  pair.awaitReadable();
  EXPECT_TRUE(KnownDrained(pair.near)) << "as of the loop's last poll";
  pair.loop.poll();
  EXPECT_FALSE(KnownDrained(pair.near));
  EXPECT_EQ(readNow(), "late");
  EXPECT_TRUE(KnownDrained(pair.near));

  pair.end();
  pair.awaitReadable();
  pair.loop.poll();
  EXPECT_FALSE(KnownDrained(pair.near));
  EXPECT_EQ(readNow(), "");
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_FALSE(KnownDrained(pair.near)) << "ended";
  pending.cancel();
}

// The wait completes when the socket may be read, and reads nothing: at
// once while bytes may be there, else when bytes or an end arrive after a
// read drained the socket; a cancel ends it.
TEST(AsyncWaitReadable, WakesForBytesOrAnEndAndTakesNothing) {
  enum class Then { kBytesAlreadyThere, kBytesAfterADrainingRead, kEndAfterADrainingRead, kCancel };
  for (const Then then : {Then::kBytesAlreadyThere, Then::kBytesAfterADrainingRead,
                          Then::kEndAfterADrainingRead, Then::kCancel}) {
    SCOPED_TRACE(static_cast<int>(then));
    Pair pair;
    PrepareDrainingReads(pair.near);
    char buffer[64];
    ErrorCode ec;
    if (then == Then::kBytesAlreadyThere) {
      pair.send("abc");
      pair.awaitReadable();
    } else {
      pair.send("x");
      pair.awaitReadable();
      ASSERT_EQ(ReceiveDrainingNow(pair.near, asio::buffer(buffer), ec, {.evenIfQuiet = true}), 1u);
    }
    bool woke = false;
    ErrorCode waited;
    AsyncWaitReadable(pair.near, [&](const ErrorCode& e, std::size_t n) {
      woke = true;
      waited = e;
      EXPECT_EQ(n, 0u);
    });
    pair.loop.poll();
    EXPECT_EQ(woke, then == Then::kBytesAlreadyThere);
    if (then == Then::kBytesAfterADrainingRead) pair.send("late");
    if (then == Then::kEndAfterADrainingRead) pair.end();
    if (then == Then::kCancel)
      pair.near.cancel();
    else
      pair.awaitReadable();
    pair.loop.run_for(1s);
    ASSERT_TRUE(woke);
    EXPECT_EQ(waited,
              then == Then::kCancel ? ErrorCode(asio::error::operation_aborted) : ErrorCode());
    const std::size_t n =
        ReceiveDrainingNow(pair.near, asio::buffer(buffer), ec, {.evenIfQuiet = true});
    const std::string left(buffer, n);
    EXPECT_EQ(left, then == Then::kBytesAlreadyThere         ? "abc"
                    : then == Then::kBytesAfterADrainingRead ? "late"
                                                             : "");
    if (then == Then::kEndAfterADrainingRead) {
      EXPECT_EQ(ec, asio::error::eof);
    }
  }
}

}  // namespace
}  // namespace platform::io
