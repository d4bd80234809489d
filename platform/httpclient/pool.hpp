// The process-wide pool of idle upstream connections, and the queue of
// requests waiting for one. Idle connections are kept as bare file
// descriptors, not as sockets of some loop, so that any request can lease one
// on its own loop (the lessee wraps the descriptor on its io_context).
//
// Dials are shared by the waiters of a host rather than owned by one request:
// a request that finds nothing idle starts a dial only when the dials already
// under way are fewer than the requests waiting, and every connection, dialled
// or handed back, goes to the oldest waiter before the idle lists. So a waiter
// served by a handed-back connection leaves its dial to the next waiter
// instead of to the two idle places, and under steady load the live
// connections grow to the concurrency and dials stop.
//
// The pool also counts the connections of each host that are leased and
// times how often they come back. A request that finds nothing idle while
// some are leased is asked to wait for one when the hand-backs come often
// enough to reach it soon (DialGrace); only then does it dial. A dial costs
// far more than the wait under load, where answers complete every few
// microseconds, and every surplus dial later overflows the two idle places.
//
// Safe from any thread: every member is guarded by one mutex that is held only
// for list updates, never across I/O or a callback.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::httpclient {

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t maxIdle = 100;
    std::size_t maxIdlePerHost = 2;
    Clock::duration idleTimeout = std::chrono::seconds(90);
  };

  struct Idle {
    int fd = -1;
    bool v6 = false;
    bool dialed = false;  // new from a dial, never used for an exchange yet
    // A connection handed back by a lease stays the socket it was, still
    // registered with the reactor of its loop: a lessee on that loop takes
    // it as it is, saving the reactor's deregistration, registration and
    // mode switch; a lessee elsewhere takes its descriptor (AdoptIdle).
    std::shared_ptr<boost::asio::ip::tcp::socket> parked;
    const void* loop = nullptr;  // the execution context parked lives on
  };

  // Receives a connection (dialled or handed back) while its waiter was
  // waiting, or, with conn.fd < 0, the error of a dial that no other dial can
  // make up for. Called on the thread that completed it, with the lock
  // released; it must move to the waiter's own loop itself.
  using Deliver = std::function<void(Idle conn, const std::string& error)>;

  struct Waiting {
    std::uint64_t id = 0;
    // The caller starts a dial and reports it with DialDone.
    bool dial = false;
    // Nothing to dial yet: connections to the host are leased and one should
    // come back within this long, so the caller waits that much for it and
    // then asks DialAfterGrace. Zero when dial or nothing is to be done.
    Clock::duration grace{};
  };

  explicit Pool(Limits limits);
  // Closes what is idle; the sweeper task, if started, stops touching it.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  static Pool& Process();

  // The connection to key that went idle last, preferring one parked on
  // loop, skipping (and closing) those the upstream has closed or that
  // idled too long. It counts as leased.
  std::optional<Idle> Take(const std::string& key, const void* loop = nullptr);

  // Hands a leased connection back: to the oldest waiter for key, else to the
  // idle lists within the limits (closing what does not fit).
  void Put(const std::string& key, Idle conn);
  // A connection to key leased without the pool (a retry's own dial).
  void Lent(const std::string& key);
  // A leased connection to key was closed instead of handed back.
  void Closed(const std::string& key);

  // Registers a request waiting for a connection to key on loop. The id
  // withdraws it. A connection handed back on a loop goes to the oldest
  // waiter on that loop, else to the oldest waiter.
  Waiting Wait(const std::string& key, Deliver deliver, const void* loop = nullptr);
  // After the grace: true when the waiter id is still waiting and the dials
  // under way are fewer than the waiters; the caller then starts a dial and
  // reports it with DialDone.
  bool DialAfterGrace(const std::string& key, std::uint64_t id);
  // Ends a dial that Wait asked for: a connection goes as Put says; a failure
  // goes to the oldest waiter when the dials still under way are fewer than
  // the waiters, else it is dropped (another dial serves them).
  void DialDone(const std::string& key, std::optional<Idle> conn, const std::string& error);
  // False when the waiter was already given a connection (its delivery is
  // then on the way and must be handled).
  bool CancelWait(const std::string& key, std::uint64_t id);

  // Closes every connection idle since before now - idleTimeout.
  void Sweep(Clock::time_point now);

  std::size_t IdleCount() const;
  std::size_t IdleCount(const std::string& key) const;
  std::size_t Dialing(const std::string& key) const;
  std::size_t Leased(const std::string& key) const;

 private:
  struct Entry {
    Idle conn;
    std::string key;
    Clock::time_point since;
  };
  using EntryList = std::list<Entry>;
  struct Waiter {
    std::uint64_t id;
    Deliver deliver;
    const void* loop;
  };

  // How often connections to one host come back.
  struct HandBacks {
    Clock::time_point last;
    Clock::duration interval = Clock::duration::max();  // smoothed; max until measured
  };

  void removeLocked(EntryList::iterator it);
  void noteHandBackLocked(const std::string& key, Clock::time_point now);
  // Gives conn to the oldest waiter (returned, to call unlocked) or to the
  // idle lists; surplus is what the idle lists cannot keep.
  Deliver placeLocked(const std::string& key, Idle conn, std::optional<Idle>& surplus);
  void releaseLeaseLocked(const std::string& key);
  // Takes the oldest waiter for key on loop, else the oldest, if any.
  Deliver popWaiterLocked(const std::string& key, const void* loop);
  void startSweeperOnce();

  // What the sweeper task holds: the pool while it lives. The pool's
  // destructor clears it under the lock, so a sweep never runs on a dead pool.
  struct SweeperLink {
    std::mutex mutex;
    Pool* pool = nullptr;
  };

  const Limits limits_;
  const std::shared_ptr<SweeperLink> sweeperLink_;

  mutable std::mutex mutex_;
  EntryList lru_;                                                            // oldest first
  std::unordered_map<std::string, std::vector<EntryList::iterator>> byKey_;  // most recent last
  std::unordered_map<std::string, std::deque<Waiter>> waiters_;
  std::unordered_map<std::string, std::size_t> dialing_;  // dials under way per key
  std::unordered_map<std::string, std::size_t> leased_;   // connections in use per key
  std::unordered_map<std::string, HandBacks> handBacks_;
  std::uint64_t nextWaiter_ = 1;
  bool sweeperStarted_ = false;
};

// How long a request that finds nothing idle while connections to its host
// are leased should wait for one to come back before it dials, or nullopt to
// dial at once. ahead counts the waiters that hand-backs must serve first,
// this one included; interval is the smoothed time between the host's
// hand-backs (max when none has been timed) and sinceLast the time since the
// latest one.
std::optional<Pool::Clock::duration> DialGrace(std::size_t ahead, Pool::Clock::duration interval,
                                               Pool::Clock::duration sinceLast);

// Closes a connection taken from the pool or refused by it. Safe from any
// thread, like the reactor's own deregistration.
void CloseIdle(Pool::Idle conn);

}  // namespace platform::httpclient
