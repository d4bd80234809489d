// Listening sockets and the accept loop shared by the plain-HTTP server and the
// HTTPS gates. Listen runs once at start-up on the caller's thread; the accept
// loop is one coroutine per listener and hands every accepted socket, already
// bound to a loop of the Executor (round-robin), to its callback.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/handler.hpp"
#include "platform/task/executor.hpp"

namespace platform::httpserver {

struct ListenResult {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;  // null on failure
  std::string error;                                         // the system's listen error, such as
                      // "listen tcp :8443: bind: Address already in use"
};

// Opens a listening TCP socket on "host:port". An empty host listens on all
// interfaces (IPv6 and IPv4 on one socket where the system has IPv6); an
// empty port is port 0; a port that is not a number is looked up as a
// service name; IPv6 literals are written in brackets. SO_REUSEADDR is set,
// SO_REUSEPORT never, so two listeners on one port fail.
ListenResult Listen(std::string_view address);

// The port Listen would bind for "host:port" (0 for an empty port, which
// leaves the choice to the system), or the error Listen would give before it
// opens a socket.
std::string ListenPort(std::string_view address, unsigned short& port);

class ConnectionCap;

struct AcceptOptions {
  // Accept no connection into the descriptors kept for the upstream side
  // (DescriptorReserve); a gate's clients never take the last ones.
  bool keepDescriptorReserve = false;
  // Wait while this many connections are open (null: no cap). The callback
  // counts each connection it is handed.
  ConnectionCap* cap = nullptr;
};

// Accepts until a failure that is not temporary and returns its error text.
// Temporary failures (out of descriptors, buffers or memory, an aborted
// connection) are retried after 5 ms, doubling up to 1 s, each logged as
// "http: Accept error: %v; retrying in %v". Reaching the descriptor reserve
// counts as running out of descriptors.
platform::task::Task<std::string> AcceptLoop(
    boost::asio::ip::tcp::acceptor& acceptor,
    std::function<void(boost::asio::ip::tcp::socket)> onConnection, AcceptOptions options = {});

// Listens and serves plain HTTP/1.x, each connection on a task of its own on
// its socket's loop. Returns only with the error that ended serving.
platform::task::Task<std::string> ListenAndServe(std::string_view address,
                                                 platform::http::Handler& handler);

// The next wait after `previous` consecutive-failure wait (zero for none):
// 5 ms, then doubled, at most 1 s. And its text as the log line shows it.
std::chrono::milliseconds NextAcceptDelay(std::chrono::milliseconds previous);
std::string FormatDelay(std::chrono::milliseconds delay);

}  // namespace platform::httpserver
