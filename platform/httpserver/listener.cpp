#include "platform/httpserver/listener.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "platform/http1/h1_server.hpp"
#include "platform/httpserver/connection_cap.hpp"
#include "platform/httpserver/descriptors.hpp"
#include "platform/io/tcp_stream.hpp"
#include "platform/log/log.hpp"

namespace platform::httpserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Connections taken from the backlog per awaited accept.
constexpr int kAcceptBatch = 64;

// Splits "host:port" the way addresses are written for listening: the port
// after the last colon, IPv6 hosts in brackets. Returns an error text or "".
std::string splitHostPort(std::string_view hostport, std::string_view& host,
                          std::string_view& port) {
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return "missing port in address";
  std::size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return "missing ']' in address";
    if (end + 1 == hostport.size()) return "missing port in address";
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return "too many colons in address";
      return "missing port in address";
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return "too many colons in address";
  }
  if (hostport.find('[', j) != std::string_view::npos) return "unexpected '[' in address";
  if (hostport.find(']', k) != std::string_view::npos) return "unexpected ']' in address";
  port = hostport.substr(i + 1);
  return "";
}

// The port number, a service name looked up, or an error text.
std::string resolvePort(std::string_view text, unsigned short& port) {
  if (text.empty()) {
    port = 0;
    return "";
  }
  bool digits = true;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    unsigned long value = 0;
    for (char c : text) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) return "address " + std::string(text) + ": invalid port";
    }
    port = static_cast<unsigned short>(value);
    return "";
  }
  std::string name(text);
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) != 0 ||
      found == nullptr)
    return "lookup tcp/" + name + ": unknown port";
  port = ntohs(static_cast<unsigned short>(found->s_port));
  return "";
}

// A literal address, else the host name looked up (IPv4 preferred, as
// listening on a name means its first address).
std::string resolveHost(std::string_view text, asio::ip::address& address) {
  std::string name(text);
  error_code ec;
  address = asio::ip::make_address(name, ec);
  if (!ec) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || list == nullptr)
    return "lookup " + name + ": no such host";
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  if (pick->ai_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(pick->ai_addr);
    address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
  } else {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16, bytes.begin());
    address = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
  }
  ::freeaddrinfo(list);
  return "";
}

bool temporaryAcceptError(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

ListenResult Listen(std::string_view addressText) {
  ListenResult result;
  const std::string prefix = "listen tcp ";
  std::string_view hostText, portText;
  if (std::string why = splitHostPort(addressText, hostText, portText); !why.empty()) {
    result.error = "listen tcp: address " + std::string(addressText) + ": " + why;
    return result;
  }
  unsigned short port = 0;
  if (std::string why = resolvePort(portText, port); !why.empty()) {
    result.error = "listen tcp: " + why;
    return result;
  }

  auto acceptor = std::make_unique<tcp::acceptor>(task::Executor::Get().NextLoop());
  error_code ec;
  tcp::endpoint endpoint;
  if (hostText.empty()) {
    // All interfaces: one IPv6 socket that also takes IPv4, or IPv4 alone
    // where the system has no IPv6.
    acceptor->open(tcp::v6(), ec);
    if (!ec) acceptor->set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else {
      error_code ignored;
      acceptor->close(ignored);
      ec.clear();
      acceptor->open(tcp::v4(), ec);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
    }
  } else {
    asio::ip::address address;
    if (std::string why = resolveHost(hostText, address); !why.empty()) {
      result.error = "listen tcp: " + why;
      return result;
    }
    endpoint = tcp::endpoint(address, port);
    acceptor->open(endpoint.protocol(), ec);
  }
  const std::string where = prefix + std::string(addressText) + ": ";
  if (ec) {
    result.error = where + "socket: " + ec.message();
    return result;
  }
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) {
    result.error = where + "setsockopt: " + ec.message();
    return result;
  }
  acceptor->bind(endpoint, ec);
  if (ec) {
    result.error = where + "bind: " + ec.message();
    return result;
  }
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    result.error = where + "listen: " + ec.message();
    return result;
  }
  result.acceptor = std::move(acceptor);
  return result;
}

std::string ListenPort(std::string_view addressText, unsigned short& port) {
  std::string_view hostText, portText;
  if (std::string why = splitHostPort(addressText, hostText, portText); !why.empty())
    return "listen tcp: address " + std::string(addressText) + ": " + why;
  if (std::string why = resolvePort(portText, port); !why.empty()) return "listen tcp: " + why;
  return "";
}

std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() == 0) return milliseconds(5);
  milliseconds next = previous * 2;
  return next > milliseconds(1000) ? milliseconds(1000) : next;
}

std::string FormatDelay(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0 && delay.count() != 0)
    return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

task::Task<std::string> AcceptLoop(tcp::acceptor& acceptor,
                                   std::function<void(tcp::socket)> onConnection,
                                   AcceptOptions options) {
  std::chrono::milliseconds delay(0);
  error_code ec;
  std::string local;
  if (auto endpoint = acceptor.local_endpoint(ec); !ec) local = io::FormatEndpoint(endpoint);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const DescriptorReserve reserve = DescriptorReserve::Current();
  // The number of the last accepted descriptor: near the reserve, each
  // accept first asks whether it would reach into it.
  int lastFd = 0;
  // A descriptor in the reserve is handed back at once: for this loop the
  // descriptors have run out.
  auto intrudes = [&](tcp::socket& socket) {
    if (!options.keepDescriptorReserve) return false;
    lastFd = socket.native_handle();
    if (!reserve.Intrudes(lastFd)) return false;
    error_code ignored;
    socket.close(ignored);
    return true;
  };
  auto exhausted = [&] {
    return options.keepDescriptorReserve && reserve.Near(lastFd) &&
           reserve.Exhausted(acceptor.native_handle());
  };
  // The accepts below must never block the loop.
  acceptor.non_blocking(true, ec);
  for (;;) {
    if (options.cap && options.cap->Full()) co_await options.cap->WaitForRoom();
    auto& loop = task::Executor::Get().NextLoop();
    tcp::socket socket(loop);
    if (exhausted()) {
      ec = error_code(EMFILE, boost::system::system_category());
    } else {
      socket = co_await acceptor.async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec && intrudes(socket)) ec = error_code(EMFILE, boost::system::system_category());
    }
    if (ec) {
      std::string text = "accept tcp " + local + ": accept4: " + ec.message();
      if (!temporaryAcceptError(ec)) co_return text;
      delay = NextAcceptDelay(delay);
      log::Print("http: Accept error: " + text + "; retrying in " + FormatDelay(delay));
      timer.expires_after(delay);
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    onConnection(std::move(socket));
    // Each awaited accept costs a full turn of this loop, which on a busy
    // loop is milliseconds: connections arriving in a burst (an upstream
    // pool dialling hundreds at once) would wait in the backlog one turn
    // apiece. So what is already queued is taken now, within a bound that
    // keeps this loop's other work going.
    for (int i = 0; i < kAcceptBatch; ++i) {
      if ((options.cap && options.cap->Full()) || exhausted()) break;
      tcp::socket more(task::Executor::Get().NextLoop());
      acceptor.accept(more, ec);
      // Nothing queued, or a failure the awaited accept reports and
      // handles on its next turn.
      if (ec) break;
      // The connection is closed; the awaited accept's check then reports it.
      if (intrudes(more)) break;
      onConnection(std::move(more));
    }
  }
}

task::Task<std::string> ListenAndServe(std::string_view address, http::Handler& handler) {
  ListenResult listening = Listen(address);
  if (!listening.acceptor) co_return listening.error;
  co_return co_await AcceptLoop(*listening.acceptor, [&handler](tcp::socket socket) {
    auto executor = socket.get_executor();
    task::SpawnOn(executor, http1::ServeConnection(
                                std::make_unique<io::TcpStream>(std::move(socket)), handler));
  });
}

}  // namespace platform::httpserver
