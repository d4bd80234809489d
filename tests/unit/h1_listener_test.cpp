/*
 * Checks how listen addresses become bound TCP acceptors, how the pause between failed accepts
 * grows, and when a process counts as short of file descriptors. Listen reports through a result
 * holding an acceptor or an error text, and the tests bind real ports to see which one comes back.
 * The descriptor test works on the process's own descriptor table, so its numbers hold only while
 * nothing else opens or closes descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "platform/httpserver/descriptors.hpp"
#include "platform/httpserver/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>

namespace platform::httpserver {
namespace {

TEST(H1Listener, RefusedAddresses) {
  struct Case {
    const char* address;
    const char* error;
  };
  // Port errors quote the port alone, so ":65536" is reported as "address 65536", while bracket
  // and colon errors quote the whole address. 65536 is one past the largest port, and the
  // twenty-digit number overflows 64 bits, so parsing must not wrap.
  const std::vector<Case> cases = {
      {"[[::1]]:8443", "listen tcp: address [[::1]]:8443: missing port in address"},
      {"::1:8443", "listen tcp: address ::1:8443: too many colons in address"},
      {"8443", "listen tcp: address 8443: missing port in address"},
      {"[::1:8443", "listen tcp: address [::1:8443: missing ']' in address"},
      {"a]:80", "listen tcp: address a]:80: unexpected ']' in address"},
      {":65536", "listen tcp: address 65536: invalid port"},
      {":99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {":no-such-service-here", "listen tcp: lookup tcp/no-such-service-here: unknown port"},
      {"no-such-host.invalid:0", "listen tcp: lookup no-such-host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    ListenResult r = Listen(c.address);
    EXPECT_EQ(r.acceptor, nullptr) << c.address;
    EXPECT_EQ(r.error, c.error) << c.address;
  }
}

TEST(H1Listener, EmptyPortAndBusyPort) {
  // An empty port acts like port 0 and the system picks one. The acceptor in first must stay alive
  // through the loop below, as it is what keeps the port busy.
  ListenResult first = Listen("127.0.0.1:");
  ASSERT_NE(first.acceptor, nullptr) << first.error;
  unsigned short port = first.acceptor->local_endpoint().port();
  EXPECT_NE(port, 0);
  // SO_REUSEADDR but never SO_REUSEPORT: a second listener must fail, also
  // on the all-interfaces form.
  for (std::string address : {"127.0.0.1:", ":"}) {
    address += std::to_string(port);
    ListenResult second = Listen(address);
    EXPECT_EQ(second.acceptor, nullptr) << address;
    EXPECT_EQ(second.error, "listen tcp " + address + ": bind: Address already in use");
  }
}

TEST(H1Listener, AllInterfacesTakesIPv4AndIPv6) {
  ListenResult r = Listen(":0");
  ASSERT_NE(r.acceptor, nullptr) << r.error;
  auto endpoint = r.acceptor->local_endpoint();
  // Where the system has no IPv6 the endpoint may be IPv4, so the dual-stack option is checked
  // only on an IPv6 socket.
  if (endpoint.address().is_v6()) {
    boost::asio::ip::v6_only only;
    r.acceptor->get_option(only);
    EXPECT_FALSE(only.value());
  }
  ListenResult named = Listen("localhost:0");
  ASSERT_NE(named.acceptor, nullptr) << named.error;
  EXPECT_TRUE(named.acceptor->local_endpoint().address().is_loopback());
  // A service name is looked up: either it binds port 80 or the bind itself
  // fails, but the lookup does not.
  ListenResult service = Listen("127.0.0.1:http");
  if (service.acceptor)
    EXPECT_EQ(service.acceptor->local_endpoint().port(), 80);
  else
    EXPECT_NE(service.error.find(": bind: "), std::string::npos) << service.error;
}

TEST(H1Listener, AcceptBackoff) {
  using std::chrono::milliseconds;
  std::vector<std::string> seen;
  // A previous delay of zero starts the series at 5ms. Doubling 640ms would give 1280ms, which the
  // cap turns into 1s, and a further step stays there.
  milliseconds d(0);
  for (int i = 0; i < 10; ++i) {
    d = NextAcceptDelay(d);
    seen.push_back(FormatDelay(d));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                            "640ms", "1s", "1s"}));
}

}  // namespace
}  // namespace platform::httpserver

namespace platform::httpserver {
namespace {

// The reserve is judged by the lowest free descriptor number, which is the
// one the next accept would get.
TEST(DescriptorReserve, ExhaustedOnceTheLowestFreeNumberReachesTheFloor) {
  int open = ::dup(STDIN_FILENO);
  ASSERT_GE(open, 0);
  // F_DUPFD_CLOEXEC with a minimum of 0 returns the lowest free number. It is closed again so that
  // the number is free for the checks.
  int lowest = ::fcntl(open, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);

  // The floor is the limit minus the reserve. If lowest is 5, a limit of 13 puts the floor at 5,
  // already reached, while 14 puts it at 6 and leaves one number to use.
  EXPECT_TRUE(DescriptorReserve(lowest + 8, 8).Exhausted(open));
  DescriptorReserve roomForOne(lowest + 9, 8);
  EXPECT_FALSE(roomForOne.Exhausted(open));
  EXPECT_FALSE(roomForOne.Intrudes(lowest));
  EXPECT_TRUE(roomForOne.Intrudes(lowest + 1));
  int taken = ::fcntl(open, F_DUPFD_CLOEXEC, 0);
  ASSERT_EQ(taken, lowest);
  EXPECT_TRUE(roomForOne.Exhausted(open));
  ::close(taken);
  EXPECT_FALSE(roomForOne.Exhausted(open));
  ::close(open);

  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  DescriptorReserve current = DescriptorReserve::Current();
  if (limit.rlim_cur < (1UL << 30)) {
    EXPECT_EQ(current.Limit(), static_cast<long>(limit.rlim_cur));
  }
  // A process limit below 32 caps the expected minimum, since a reserve cannot be asked to exceed
  // the limit.
  EXPECT_GE(current.Reserve(), std::min(32L, current.Limit()));
  EXPECT_LE(current.Reserve(), 16384);
}

}  // namespace
}  // namespace platform::httpserver
