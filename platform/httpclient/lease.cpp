#include "platform/httpclient/lease.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair around
// awaitable operators as a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>

#include "platform/httpclient/hand_back_shelf.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Errors arrive as values, not exceptions. That matters for the || races in Dial: a branch that
// throws does not win, so a refused connect would otherwise wait for the deadline.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The emptied ParkedSocket of conn once AdoptIdle took its socket on ex's
// loop, for the lease to park the connection in again. A connection moved
// from another loop keeps none: a handler of its former watch may still run
// there.
std::shared_ptr<ParkedSocket> shellOf(const Pool::Idle& conn, const void* loop) {
  return conn.parked && conn.loop == loop ? conn.parked : nullptr;
}

// Splits at the last colon: "[::1]:8443" gives "::1" and "8443", the brackets being dropped for
// address parsing. A missing or empty port becomes "80".
void splitHostPort(std::string_view in, std::string& host, std::string& port) {
  std::size_t colon = in.rfind(':');
  if (colon == std::string_view::npos) {
    host = std::string(in);
    port = "80";
    return;
  }
  host = std::string(in.substr(0, colon));
  port = std::string(in.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "80";
}

// State shared by a waiting Acquire, its own dial task (a retry's) or a
// delivery from the pool. All run on the waiter's loop (deliveries are posted
// there), so nothing here needs a lock.
struct Wait {
  explicit Wait(asio::any_io_executor ex) : wake(ex) {}
  // Used as a signal: its expiry is set to the far future and cancel() wakes the waiter.
  asio::steady_timer wake;
  // Set by whichever outcome comes first; each later one must check it and leave the other fields
  // alone.
  bool done = false;
  bool cancelled = false;
  // A connection from the pool, already in its count, unlike dialed, which holds the socket of a
  // private dial.
  std::optional<Pool::Idle> handed;
  std::optional<tcp::socket> dialed;
  bool dialedV6 = false;
  std::string dialError;
};

// A dial for the waiters of key: whichever waits longest when it completes
// gets the connection, not necessarily the request that started it.
void startSharedDial(asio::any_io_executor ex, Pool& pool, const std::string& key,
                     const DialSettings& settings) {
  asio::co_spawn(
      ex,
      [](Pool& pool, std::string key, DialSettings settings) -> task::Task<void> {
        std::string dialError;
        bool v6 = false;
        auto socket =
            co_await Dial(co_await asio::this_coro::executor, key, settings, dialError, &v6);
        std::optional<Pool::Idle> conn;
        if (dialError.empty()) {
          Pool::Idle idle = Park(socket, v6);
          idle.dialed = true;
          conn = idle;
        }
        pool.DialDone(key, conn, dialError);
      }(pool, key, settings),
      asio::detached);
}

}  // namespace

Pool::Idle Park(tcp::socket& socket, bool v6, std::shared_ptr<ParkedSocket> shell) {
  Pool::Idle idle;
  idle.fd = socket.native_handle();
  idle.v6 = v6;
  idle.loop = LoopOf(socket.get_executor());
  if (shell && shell.use_count() == 1) {
    shell->Recycle(std::move(socket));
    idle.parked = std::move(shell);
  } else {
    idle.parked = std::make_shared<ParkedSocket>(std::move(socket));
  }
  return idle;
}

Lease::Lease(Pool& pool, tcp::socket socket, std::string key, bool reused, bool v6,
             std::shared_ptr<ParkedSocket> shell)
    : pool_(&pool),
      tcp_(std::in_place, std::move(socket), std::string()),
      stream_(&*tcp_),
      key_(std::move(key)),
      shell_(std::move(shell)),
      loop_(LoopOf(tcp_->Socket().get_executor())),
      reused_(reused),
      v6_(v6) {}

// For a stream that is not a pooled socket. With counted_ false, Close never reports to a pool.
Lease::Lease(std::unique_ptr<io::Stream> stream, bool reused,
             std::function<void(bool reusable)> released)
    : other_(std::move(stream)),
      stream_(other_.get()),
      released_(std::move(released)),
      counted_(false),
      otherOpen_(true),
      reused_(reused) {}

Lease::~Lease() {
  Close();
}

bool Lease::open() {
  return tcp_ ? tcp_->Socket().is_open() : otherOpen_;
}

void Lease::Close() {
  error_code ec;
  if (tcp_) {
    // A plain close, as a pooled connection has nothing to shut down first.
    if (tcp_->Socket().is_open()) tcp_->Socket().close(ec);
  } else if (otherOpen_) {
    otherOpen_ = false;
    other_->Close();
  }
  if (counted_) {
    counted_ = false;
    pool_->Closed(key_, loop_);
  }
}

void Lease::Release(bool reusable) {
  if (!open()) return;
  if (!reusable) {
    if (released_) std::exchange(released_, nullptr)(false);
    Close();
    return;
  }
  if (!tcp_) {
    if (released_) std::exchange(released_, nullptr)(true);
    Close();
    return;
  }
  counted_ = false;
  if (ShelveHandBack(*pool_, key_, tcp_->Socket(), v6_, shell_)) return;
  pool_->Put(key_, Park(tcp_->Socket(), v6_, std::move(shell_)));
}

// Hands the stream to the caller, after which the lease is closed. For a socket, Close then finds
// nothing open to close but still reports Closed, so the connection leaves the pool's count while
// the caller goes on using it.
std::unique_ptr<io::Stream> Lease::TakeStream() {
  std::unique_ptr<io::Stream> taken;
  if (tcp_)
    taken = std::make_unique<io::TcpStream>(std::move(tcp_->Socket()));
  else if (otherOpen_)
    taken = std::move(other_);
  // Cleared before Close, which would otherwise call through the moved-from other_.
  otherOpen_ = false;
  Close();
  return taken;
}

tcp::socket AdoptIdle(Pool::Idle& conn, asio::any_io_executor ex, error_code& ec) {
  ec.clear();
  if (conn.parked && conn.loop == LoopOf(ex)) {
    // Ends the pool's watch; on another loop, releasing the descriptor does.
    conn.parked->socket.cancel(ec);
    ec.clear();
    tcp::socket socket(std::move(conn.parked->socket));
    conn.parked.reset();
    return socket;
  }
  int fd = conn.fd;
  if (conn.parked) {
    fd = conn.parked->socket.release(ec);
    conn.parked.reset();
    if (ec) return tcp::socket(ex);
  }
  tcp::socket socket(ex);
  socket.assign(conn.v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return socket;
}

// Resolves and connects. Failure is told by a non-empty error, not by the returned socket, which
// is then not connected; v6 is written only on success and may be null.
task::Task<tcp::socket> Dial(asio::any_io_executor ex, std::string_view hostPort,
                             const DialSettings& settings, std::string& error, bool* v6) {
  using namespace asio::experimental::awaitable_operators;
  tcp::socket socket(ex);
  std::string host, port;
  splitHostPort(hostPort, host, port);
  const std::string prefix = "dial tcp " + std::string(hostPort) + ": ";

  asio::steady_timer deadline(ex);
  // One deadline covers both lookup and connect: with a 10 second timeout, a lookup taking 4
  // leaves 6 for connecting.
  deadline.expires_after(settings.connectTimeout);
  tcp::resolver resolver(ex);
  tcp::resolver::results_type endpoints;
  error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  unsigned portNumber = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The whole port text must be a number up to 65535. Anything else, such as a service name, goes
  // to the resolver even when the host is a literal address.
  bool numeric = perr == std::errc() && end == port.data() + port.size() && portNumber <= 65535;
  if (!ec && numeric) {
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(literal, static_cast<unsigned short>(portNumber)), host, port);
  } else {
    auto resolved =
        co_await (resolver.async_resolve(host, port, kUseTuple) || deadline.async_wait(kUseTuple));
    // Index 1 means that the timer won the race; the losing operation has been cancelled.
    if (resolved.index() == 1) {
      error = prefix + "i/o timeout";
      co_return socket;
    }
    auto [rec, results] = std::get<0>(std::move(resolved));
    if (rec) {
      error = prefix + "lookup " + host + ": " + rec.message();
      co_return socket;
    }
    endpoints = std::move(results);
  }
  auto connected = co_await (asio::async_connect(socket, endpoints, kUseTuple) ||
                             deadline.async_wait(kUseTuple));
  if (connected.index() == 1) {
    error = prefix + "i/o timeout";
    socket.close(ec);
    co_return socket;
  }
  auto [cec, endpoint] = std::get<0>(connected);
  if (cec) {
    error = prefix + "connect: " + cec.message();
    socket.close(ec);
    co_return socket;
  }
  // Kept because assigning the descriptor to a socket on another loop needs the address family.
  if (v6) *v6 = endpoint.address().is_v6();
  // Failures to set these options are ignored, so they never fail a dial that has connected.
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  // The same value sets the silence before the first probe and the gap between later probes.
  int seconds = settings.keepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  co_return socket;
}

std::unique_ptr<Lease> TakeReady(Pool& pool, const std::string& hostPort,
                                 const asio::any_io_executor& ex) {
  const void* loop = LoopOf(ex);
  if (auto shelved = TakeShelved(pool, hostPort, loop))
    return std::make_unique<Lease>(pool, std::move(shelved->socket), hostPort, true, shelved->v6,
                                   std::move(shelved->shell));
  if (auto idle = pool.Take(hostPort, loop)) {
    auto shell = shellOf(*idle, loop);
    error_code ec;
    tcp::socket socket = AdoptIdle(*idle, ex, ec);
    if (!ec)
      return std::make_unique<Lease>(pool, std::move(socket), hostPort, !idle->dialed, idle->v6,
                                     std::move(shell));
    pool.Closed(hostPort, loop);
  }
  return nullptr;
}

task::Task<std::unique_ptr<Lease>> Acquire(Pool& pool, std::string hostPort, bool fresh,
                                           http::Cancellation* cancel, std::string& error,
                                           const DialSettings& settings) {
  auto ex = co_await asio::this_coro::executor;
  const void* loop = LoopOf(ex);
  error_code ec;
  if (!fresh) {
    if (auto ready = TakeReady(pool, hostPort, ex)) co_return ready;
  }
  if (cancel && cancel->Cancelled()) {
    error = "request canceled";
    co_return nullptr;
  }

  std::uint64_t waitId = 0;
  Pool::Clock::duration grace{};
  // Until the wait ends, this loop's hand-backs go to the pool's waiters.
  std::optional<WaitingOnLoop> waitingOnLoop;
  auto wait = std::make_shared<Wait>(ex);
  wait->wake.expires_at(asio::steady_timer::time_point::max());
  if (fresh) {
    // A retry after a pooled connection failed: its own dial, no waiting.
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Wait> wait, std::string key, DialSettings settings) -> task::Task<void> {
          std::string dialError;
          bool v6 = false;
          auto socket =
              co_await Dial(co_await asio::this_coro::executor, key, settings, dialError, &v6);
          if (wait->done) co_return;  // cancelled meanwhile: the socket closes here
          wait->done = true;
          wait->dialError = std::move(dialError);
          wait->dialedV6 = v6;
          if (wait->dialError.empty()) wait->dialed.emplace(std::move(socket));
          wait->wake.cancel();
        }(wait, hostPort, settings),
        asio::detached);
  } else {
    waitingOnLoop.emplace();
    auto waiting = pool.Wait(
        hostPort,
        [wait, ex, &pool, key = hostPort](Pool::Idle conn, const std::string& err) {
          asio::post(ex, [wait, conn, err, &pool, key] {
            if (wait->done) {
              // Back to the pool from the loop the connection lives on,
              // where its watch runs.
              if (conn.parked)
                asio::post(conn.parked->socket.get_executor(),
                           [conn, &pool, key] { pool.Put(key, conn); });
              else if (conn.fd >= 0)
                pool.Put(key, conn);
              return;
            }
            wait->done = true;
            if (conn.fd >= 0)
              wait->handed = conn;
            else
              wait->dialError = err;
            wait->wake.cancel();
          });
        },
        loop);
    waitId = waiting.id;
    if (waiting.dial) startSharedDial(ex, pool, hostPort, settings);
    grace = waiting.grace;
  }

  std::optional<http::Cancellation::Watch> watch;
  if (cancel) {
    watch.emplace(cancel, [wait] {
      if (wait->done) return;
      wait->done = true;
      wait->cancelled = true;
      wait->wake.cancel();
    });
  }
  if (grace > Pool::Clock::duration::zero() && !wait->done) {
    wait->wake.expires_after(grace);
    co_await wait->wake.async_wait(kUseTuple);
    // Nothing came back meanwhile: another loop's idle connection, if there
    // is one, rather than a dial.
    if (!wait->done) {
      if (auto elsewhere = pool.TakeElsewhere(hostPort, waitId)) {
        wait->done = true;
        wait->handed = std::move(elsewhere);
      } else if (pool.DialAfterGrace(hostPort, waitId)) {
        startSharedDial(ex, pool, hostPort, settings);
      }
    }
    wait->wake.expires_at(asio::steady_timer::time_point::max());
  }
  if (!wait->done) co_await wait->wake.async_wait(kUseTuple);
  watch.reset();
  waitingOnLoop.reset();
  // A delivery already on its way finds the wait done and hands the
  // connection back to the pool.
  if (!fresh && !wait->handed) pool.CancelWait(hostPort, waitId);

  if (wait->handed) {
    // Idle for a moment in the pool (or since its dial): an upstream that
    // spoke meanwhile would have its bytes read as this request's answer.
    // A dial of this request's own replaces it.
    const bool watchedQuiet = WatchedQuiet(*wait->handed, loop);
    auto shell = shellOf(*wait->handed, loop);
    tcp::socket socket = AdoptIdle(*wait->handed, ex, ec);
    if (ec) {
      pool.Closed(hostPort, loop);
      error = "adopting pooled connection: " + ec.message();
      co_return nullptr;
    }
    if (!watchedQuiet && !IdleQuiet(socket.native_handle(), hostPort)) {
      socket.close(ec);
      pool.Closed(hostPort, loop);
      co_return co_await Acquire(pool, std::move(hostPort), true, cancel, error, settings);
    }
    co_return std::make_unique<Lease>(pool, std::move(socket), std::move(hostPort),
                                      !wait->handed->dialed, wait->handed->v6, std::move(shell));
  }
  if (wait->cancelled) {
    error = "request canceled";
    co_return nullptr;
  }
  if (!wait->dialed) {
    error = wait->dialError;
    co_return nullptr;
  }
  pool.Lent(hostPort, loop);
  co_return std::make_unique<Lease>(pool, std::move(*wait->dialed), std::move(hostPort), false,
                                    wait->dialedV6);
}

}  // namespace platform::httpclient
