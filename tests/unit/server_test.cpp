#include "pkg/server/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>

#include "platform/httpserver/tls_server.hpp"
#include "platform/mux/router.hpp"

namespace {

// Runs ListenAndServeTLS to its end; only for cases that fail before accepting.
std::string serveUntilError(platform::httpserver::Server& server, std::string cert,
                            std::string key) {
  boost::asio::io_context io;
  std::string error = "(not finished)";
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
    ASSERT_TRUE(s->Mux && s->HTTPserver);
    EXPECT_FALSE(s->Config);
    EXPECT_EQ(s->HTTPserver->Address(), c.address) << "ip=" << c.ip << " port=" << c.port;
  }
}

TEST(ListenAndServeTLS, ListensBeforeReadingTheFiles) {
  const std::string missing = ::testing::TempDir() + "/server_test.missing";

  auto badAddress = pkg::server::New("a", "8443", "[::1]", missing, missing);
  std::string error = serveUntilError(*badAddress->HTTPserver, missing, missing);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(error.find("open "), std::string::npos) << error;

  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor busy(io, {boost::asio::ip::tcp::v6(), 0});
  auto port = std::to_string(busy.local_endpoint().port());
  auto inUse = pkg::server::New("a", port, "", missing, missing);
  error = serveUntilError(*inUse->HTTPserver, missing, missing);
  // The wording is the system's; only its gist is fixed.
  std::string lower = error;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(lower.find("address already in use"), std::string::npos) << error;

  auto free = pkg::server::New("a", "0", "", missing, missing);
  EXPECT_EQ(serveUntilError(*free->HTTPserver, missing, missing),
            "open " + missing + ": no such file or directory");
}
