/*
 * Checks the record and the address that New builds, the order of steps inside ListenAndServeTLS,
 * and the parsing of limits. The listening cases run the coroutine on an io_context of their own
 * until it returns its error, which ends only because each one fails before accepting. The limits
 * are tested first as single texts through ParseDuration and ParseCount, then through ReadLimits,
 * which looks the texts up by key and names the one it refuses.
 */
#include "pkg/server/server.hpp"

#include <map>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>

#include "pkg/server/limits.hpp"
#include "platform/httpserver/tls_server.hpp"
#include "platform/mux/router.hpp"

namespace {

// Runs ListenAndServeTLS to its end; only for cases that fail before accepting.
std::string serveUntilError(platform::httpserver::Server& server, std::string cert,
                            std::string key) {
  boost::asio::io_context io;
  // This start value survives if the coroutine never finishes, so that case cannot pass for an
  // empty result.
  std::string error = "(not finished)";
  // The lambda holds the server, both paths and error by reference, so the function must not
  // return before io.run() has seen the coroutine through.
  boost::asio::co_spawn(
      io,
      [&]() -> platform::task::Task<void> { error = co_await server.ListenAndServeTLS(cert, key); },
      boost::asio::detached);
  io.run();
  return error;
}

}  // namespace

TEST(ServerNew, FillsTheRecordAndBracketsOnlyAddressesWithAColon) {
  struct Case {
    const char* ip;
    const char* port;
    const char* address;
  };
  // Any colon in the address brings brackets, so an address already in brackets gets a second
  // pair. The port stays text and may be empty or a service name.
  const Case cases[] = {
      {"", "8443", ":8443"},
      {"192.0.2.10", "8443", "192.0.2.10:8443"},
      {"::1", "8443", "[::1]:8443"},
      {"[::1]", "8443", "[[::1]]:8443"},
      {"", "", ":"},
      {"", "https", ":https"},
  };
  for (const auto& c : cases) {
    auto s = pkg::server::New("alpha", c.port, c.ip, "./c.crt", "./c.key");
    EXPECT_EQ(s->Name, "alpha");
    EXPECT_EQ(s->Port, c.port);
    EXPECT_EQ(s->IP, c.ip);
    EXPECT_EQ(s->TLS.Cert, "./c.crt");
    EXPECT_EQ(s->TLS.Key, "./c.key");
    // Fatal, because HTTPserver is dereferenced below.
    ASSERT_TRUE(s->Mux && s->HTTPserver);
    EXPECT_FALSE(s->Config);
    EXPECT_EQ(s->HTTPserver->Address(), c.address) << "ip=" << c.ip << " port=" << c.port;
  }
}

TEST(ListenAndServeTLS, ListensBeforeReadingTheFiles) {
  const std::string missing = ::testing::TempDir() + "/server_test.missing";

  // New turns this into "[[::1]]:8443", which cannot be listened on.
  auto badAddress = pkg::server::New("a", "8443", "[::1]", missing, missing);
  std::string error = serveUntilError(*badAddress->HTTPserver, missing, missing);
  EXPECT_FALSE(error.empty());
  // A failure to read a file starts with "open ", as the last case shows; its absence means the
  // address failed first.
  EXPECT_EQ(error.find("open "), std::string::npos) << error;

  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor listens from its construction and
  // lives to the end of the test, so the port stays taken for the server below.
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::tcp::v6(), 0});
  auto port = std::to_string(busy.local_endpoint().port());
  auto inUse = pkg::server::New("a", port, "", missing, missing);
  error = serveUntilError(*inUse->HTTPserver, missing, missing);
  // The wording is the system's; only its gist is fixed.
  std::string lower = error;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("address already in use"), std::string::npos) << error;

  // With port 0 listening succeeds, so the missing file is the first thing that can fail.
  auto free = pkg::server::New("a", "0", "", missing, missing);
  EXPECT_EQ(serveUntilError(*free->HTTPserver, missing, missing),
            "open " + missing + ": no such file or directory");
}

TEST(Limits, DurationsAndCountsParseOrAreRefused) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    long long millis;  // -1: refused
  };
  // A number without a unit counts as seconds: "30" gives 30000 ms. Digits may be missing before
  // the point but not after it, and units are lower case with no space. The largest value accepted
  // is 1000000000000 ms; one more is refused, as is 300000000h, which would be 1080000000000000
  // ms.
  const Case durations[] = {
      {"", 0},
      {"0", 0},
      {"10s", 10'000},
      {"500ms", 500},
      {"2m", 120'000},
      {"1h", 3'600'000},
      {"30", 30'000},
      {"1.5s", 1'500},
      {"0.25", 250},
      {"1.0005s", 1'000},  // below a millisecond is dropped
      {"007s", 7'000},
      {"1000000000000ms", 1'000'000'000'000},
      {"1000000000001ms", -1},
      {"300000000h", -1},
      {"99999999999999999999", -1},
      {"-1s", -1},
      {"1 s", -1},
      {" 1s", -1},
      {"1S", -1},
      {"1sec", -1},
      {"s", -1},
      {".5s", 500},
      {"1.s", -1},
      {"1..5s", -1},
      {"5us", -1},
      {"1e3", -1},
      {"ten", -1},
      {"10s5", -1},
  };
  for (const auto& c : durations) {
    auto parsed = pkg::server::ParseDuration(c.text);
    if (c.millis < 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->count(), c.millis) << c.text;
    }
  }

  struct Count {
    const char* text;
    long long value;  // -1: refused
  };
  // Only plain digits are accepted, up to 1000000000, and an empty text gives 0.
  const Count counts[] = {
      {"", 0},
      {"0", 0},
      {"1", 1},
      {"512", 512},
      {"1000000000", 1'000'000'000},
      {"1000000001", -1},
      {"99999999999999999999999", -1},
      {"-1", -1},
      {"+1", -1},
      {"1.5", -1},
      {"10k", -1},
      {" 1", -1},
      {"0x10", -1},
  };
  for (const auto& c : counts) {
    auto parsed = pkg::server::ParseCount(c.text);
    if (c.value < 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(static_cast<long long>(*parsed), c.value) << c.text;
    }
  }
}

TEST(Limits, ReadFromTheirKeysAndTheFirstInvalidOneIsNamed) {
  // A key that is not in the map reads as an empty text, which both parsers take as 0, so an unset
  // limit comes out as 0 and not as an error.
  auto read = [](std::map<std::string, std::string> values, pkg::helper::Error& err) {
    return pkg::server::ReadLimits(
        [&](const std::string& key) {
          auto it = values.find(key);
          return it == values.end() ? std::string() : it->second;
        },
        err);
  };
  pkg::helper::Error err;
  auto none = read({}, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(none.handshakeTimeout.count(), 0);
  EXPECT_EQ(none.headerTimeout.count(), 0);
  EXPECT_EQ(none.idleTimeout.count(), 0);
  EXPECT_EQ(none.maxConnections, 0u);

  auto all = read({{"main.limits.handshake_timeout", "10s"},
                   {"main.limits.header_timeout", "500ms"},
                   {"main.limits.idle_timeout", "2m"},
                   {"main.limits.max_connections", "1000"}},
                  err);
  EXPECT_FALSE(err);
  EXPECT_EQ(all.handshakeTimeout.count(), 10'000);
  EXPECT_EQ(all.headerTimeout.count(), 500);
  EXPECT_EQ(all.idleTimeout.count(), 120'000);
  EXPECT_EQ(all.maxConnections, 1000u);

  // Both values are invalid; the message must name the header timeout, so that key is checked
  // before the connection count.
  read({{"main.limits.header_timeout", "soon"}, {"main.limits.max_connections", "many"}}, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "invalid value \"soon\" for main.limits.header_timeout");
  // The error from the call before is still set, so the message checked below also shows that a
  // new failure replaces the old one.
  read({{"main.limits.max_connections", "-5"}}, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "invalid value \"-5\" for main.limits.max_connections");
}
