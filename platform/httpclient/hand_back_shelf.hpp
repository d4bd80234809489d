// A loop's own shelf for the upstream connections it hands back. Under load
// a connection is idle only for the moment between one answer and the next
// request, and the next request of the same loop mostly comes within a few
// of the loop's batches of ready handlers: the shelf gives it the connection
// as it was handed back, with no lock, no list of the pool's and no watch.
// What has been on the shelf for a millisecond goes to the pool, as any
// hand-back does, and from there on the pool's limits and watch hold.
//
// A shelved connection is checked as the pool's watch would have it: the
// reactor's knowledge that the answer's last read drained the socket, with
// no event since, tells it quiet at no system call (nothing had come when
// the loop last looked, by that read or by a poll); without that knowledge
// a peek at the socket does.
//
// From the pool's view a shelved connection is still leased; the hand-backs
// taken again from the shelf are told to it as they happen, a batch at a
// time, so that it times the loop's hand-backs as before. A hand-back skips
// the shelf while a request of its loop waits for a connection: the pool
// gives it to the oldest waiter.
//
// Used on the connection's loop only; nothing here is shared between
// threads.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/httpclient/pool.hpp"

namespace platform::httpclient {

// A connection taken from the shelf, as its lease had it.
struct Shelved {
  boost::asio::ip::tcp::socket socket;
  bool v6 = false;
  std::shared_ptr<ParkedSocket> shell;
};

// Keeps the connection (to key, leased from pool) on its loop's shelf, moving
// key, socket and shell from the caller. False when it must go to the pool
// now: a request of the loop is waiting, or the shelf is full.
bool ShelveHandBack(Pool& pool, std::string& key, boost::asio::ip::tcp::socket& socket, bool v6,
                    std::shared_ptr<ParkedSocket>& shell);

// The connection to key from pool handed back latest on this loop, known
// quiet (one the upstream spoke on is closed instead).
// It stays leased, now for the caller.
std::optional<Shelved> TakeShelved(Pool& pool, const std::string& key, const void* loop);

// A request of the calling loop waiting for a pooled connection, while the
// object lives.
class WaitingOnLoop {
 public:
  WaitingOnLoop();
  ~WaitingOnLoop();
  WaitingOnLoop(const WaitingOnLoop&) = delete;
  WaitingOnLoop& operator=(const WaitingOnLoop&) = delete;
};

}  // namespace platform::httpclient
