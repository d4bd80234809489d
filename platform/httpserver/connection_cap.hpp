// The cap on a gate's open client connections. The accept loop counts each
// connection it lets in, and the connection's stream gives its place back
// when it goes, on whatever loop thread that is; while the gate is full the
// accept loop waits for a place. Shared by the accept loop and the streams
// it counted.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>

#include "platform/task/executor.hpp"
#include "platform/tls/tls_stream.hpp"

namespace platform::httpserver {

class ConnectionCap : public std::enable_shared_from_this<ConnectionCap> {
 public:
  // acceptLoop: the executor of the accept loop that waits.
  ConnectionCap(boost::asio::any_io_executor acceptLoop, std::size_t max);

  // On the accept loop only: returns once fewer than max are open.
  platform::task::Task<void> WaitForRoom();
  // The stream counts one more connection until it is destroyed.
  std::unique_ptr<tls::TlsStream> Count(std::unique_ptr<tls::TlsStream> stream);

  std::size_t Open() const { return open_.load(std::memory_order_acquire); }
  bool Full() const { return Open() >= max_; }
  // From any thread, once per counted connection.
  void Release();

 private:
  std::atomic<std::size_t> open_{0};
  const std::size_t max_;
  boost::asio::any_io_executor acceptLoop_;
  boost::asio::steady_timer wake_;  // accept loop only
};

}  // namespace platform::httpserver
