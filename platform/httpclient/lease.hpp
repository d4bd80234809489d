// One upstream connection leased for one exchange, and how to get one: from
// the idle pool, or by dialing (taking a connection handed back meanwhile if
// that comes first). A Lease belongs to the exchange's task and is used only
// on that task's loop, where its socket lives. It hands the connection out as
// an io::Stream, so the exchange above it runs as well over a stream in
// memory.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/cancellation.hpp"
#include "platform/httpclient/pool.hpp"
#include "platform/io/tcp_stream.hpp"
#include "platform/memory/block_pool.hpp"
#include "platform/task/executor.hpp"

namespace platform::httpclient {

class Lease {
 public:
  // v6 is the socket's address family, kept so that handing the connection
  // back costs no lookup. The pool already counts the connection as leased;
  // the lease ends that count when it hands the connection back or closes it.
  // shell, if any, is the emptied ParkedSocket the connection came in on this
  // loop, parked again at the hand-back instead of a new one.
  Lease(Pool& pool, boost::asio::ip::tcp::socket socket, std::string key, bool reused, bool v6,
        std::shared_ptr<ParkedSocket> shell = nullptr);
  // A connection no pool keeps (a stream in memory, in tests): handing it
  // back calls released with whether it was reusable, and closes it.
  Lease(std::unique_ptr<io::Stream> stream, bool reused,
        std::function<void(bool reusable)> released);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // One lease per exchange, made and ended on its loop: its memory is one of
  // the loop's recycled blocks rather than a heap call each time.
  static void* operator new(std::size_t size) {
    return memory::AllocateBlock(size, alignof(Lease));
  }
  static void operator delete(void* block, std::size_t size) noexcept {
    memory::FreeBlock(block, size);
  }

  io::Stream& Stream() { return *stream_; }
  // The pooled connection's stream, or null for another kind.
  io::TcpStream* Tcp() { return tcp_ ? &*tcp_ : nullptr; }
  // Taken from the idle pool rather than dialed for this exchange.
  bool Reused() const { return reused_; }

  // Hands the connection back to the pool, or closes it when reusable is
  // false. The destructor closes a connection never released.
  void Release(bool reusable);
  // Closes the connection at once; pending operations end with an error.
  void Close();
  // The connection itself, for a protocol switch; the lease is left closed.
  std::unique_ptr<io::Stream> TakeStream();

 private:
  bool open();

  Pool* pool_ = nullptr;
  // A pooled connection is a TcpStream kept in place (no allocation per
  // exchange); another stream is owned apart. stream_ is whichever it is.
  std::optional<io::TcpStream> tcp_;
  std::unique_ptr<io::Stream> other_;
  io::Stream* stream_;
  std::function<void(bool reusable)> released_;
  std::string key_;
  std::shared_ptr<ParkedSocket> shell_;
  const void* loop_ = nullptr;  // the execution context the socket lives on
  bool counted_ = true;
  bool otherOpen_ = false;
  bool reused_;
  bool v6_ = false;
};

// The socket as the pool keeps it: still registered with its loop, in shell
// when that is free (no handler of a former watch holds it any more).
Pool::Idle Park(boost::asio::ip::tcp::socket& socket, bool v6,
                std::shared_ptr<ParkedSocket> shell = nullptr);

// The pool's connection as a socket on ex's loop: the parked socket itself
// when it lives there, else its descriptor registered anew. On failure the
// connection is closed and ec set.
boost::asio::ip::tcp::socket AdoptIdle(Pool::Idle& conn, boost::asio::any_io_executor ex,
                                       boost::system::error_code& ec);

struct DialSettings {
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(30);
  int keepAliveSeconds = 30;
};

// Opens a TCP connection to "host:port" on ex with the connect time-out, TCP
// keep-alive and no-delay, and tells in *v6 whether it is IPv6. On failure
// returns a closed socket and sets error.
task::Task<boost::asio::ip::tcp::socket> Dial(boost::asio::any_io_executor ex,
                                              std::string_view hostPort,
                                              const DialSettings& settings, std::string& error,
                                              bool* v6 = nullptr);

// A connection to hostPort that ex's loop can have at once: one it handed
// back a moment ago, else an idle one of the pool. Null when there is none;
// Acquire then waits or dials. Tried outside Acquire, it spares the usual
// request a coroutine frame.
std::unique_ptr<Lease> TakeReady(Pool& pool, const std::string& hostPort,
                                 const boost::asio::any_io_executor& ex);

// A connection to hostPort on the caller's loop. fresh skips the idle pool
// (and handed-back connections). A cancellation while waiting ends the wait
// with an error. Null with error set on failure.
task::Task<std::unique_ptr<Lease>> Acquire(Pool& pool, std::string hostPort, bool fresh,
                                           http::Cancellation* cancel, std::string& error,
                                           const DialSettings& settings = {});

}  // namespace platform::httpclient
