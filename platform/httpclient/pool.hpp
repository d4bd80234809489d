// The process-wide pool of idle upstream connections, and the queue of
// requests waiting for one. An idle connection stays the socket it was,
// registered with the loop it was used on (its descriptor kept beside it):
// a request on that loop takes the socket as it is, and a request on another
// loop takes the descriptor and registers it on its own (AdoptIdle), so any
// request can lease any idle connection.
//
// Dials are shared by the waiters of a host rather than owned by one request:
// a request that finds nothing idle starts a dial only when the dials already
// under way are fewer than the requests waiting, and every connection, dialled
// or handed back, goes to the oldest waiter before the idle lists. So a waiter
// served by a handed-back connection leaves its dial to the next waiter, and
// under steady load the live connections grow to the concurrency and dials
// stop. The pool also times how often each host's connections come back: a
// request that finds nothing idle while hand-backs come often enough to
// reach it soon waits for one, under a millisecond (DialGrace), before it
// dials.
//
// The limits (per host, in all, idle time) are the pool's state at rest. Under
// load a connection is idle only for the moment between one answer and its
// client's next request, so one handed back beyond the per-host limit lingers
// as surplus, for a request arriving in that moment, before it is closed
// (Limits::linger says how long). Closing it at once would make the next
// request dial (or wait) although a connection was there a moment ago.
//
// An idle connection is watched: the upstream has nothing to say on it until
// it is given a request, so any byte or end of stream arriving while it is
// idle retires it (the bytes would otherwise be read as the answer to
// whichever request leases it next). The watch is a peeking read on the
// socket that stays registered with its loop: the reactor starts it without
// re-arming the socket, and mostly without trying it first either, since the
// answer's last read left the socket drained. A lessee on the connection's
// own loop whose watch is still pending knows it quiet, since the loop would
// have run the watch had anything arrived; a lessee elsewhere checks once
// more, without blocking, before its request is written.
//
// Safe from any thread: every member is guarded by one mutex that is held only
// for list updates, never across I/O or a callback.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Enough of what an upstream sent on an idle connection to tell a late
// answer from noise, short enough for one log line.
inline constexpr std::size_t kQuotedIdleBytes = 32;

// A connection as the pool keeps it between exchanges: the socket still
// registered with the reactor of its loop, and the state of the pool's watch
// on it. Made anew at each hand-back; its flags are touched on the socket's
// loop only.
struct ParkedSocket {
  explicit ParkedSocket(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  std::array<char, kQuotedIdleBytes> sample{};  // what the watch peeks into
  std::uint64_t watch = 0;                      // the watch's number, 0 before it starts
  // Whatever the watch's start may have queued on the loop has run, so a
  // watch still pending means nothing arrived.
  bool settled = false;
  bool spoke = false;  // the watch saw bytes, an end of stream or an error
};

class Pool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t maxIdle = 100;
    std::size_t maxIdlePerHost = 2;
    Clock::duration idleTimeout = std::chrono::seconds(90);
    // How long at least a connection handed back beyond maxIdlePerHost
    // stays for the next request. A lingering connection is surplus once it
    // has been passed over for twice as long as the longest recent wait of
    // one that was taken again (the requests of a busy client come in waves
    // of that period), and its loop has handed back a few dozen connections
    // meanwhile (a loop that was not scheduled for a while, on a shared
    // machine, must not find its connections gone when it runs again).
    Clock::duration linger = std::chrono::milliseconds(5);
    // The linger's bound whatever the loops do: the pool is back to the
    // limits this long after a burst ends.
    Clock::duration lingerAtMost = std::chrono::seconds(1);
  };

  struct Idle {
    int fd = -1;
    bool v6 = false;
    bool dialed = false;  // new from a dial, never used for an exchange yet
    // A connection handed back by a lease stays the socket it was, still
    // registered with the reactor of its loop: a lessee on that loop takes
    // it as it is, saving the reactor's deregistration, registration and
    // mode switch; a lessee elsewhere takes its descriptor (AdoptIdle). From
    // its hand-back until it is leased again, it carries the pool's watch.
    std::shared_ptr<ParkedSocket> parked;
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
  // Closes what is idle; the sweeper task and the watches, if any, stop
  // touching it.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  static Pool& Process();

  // The connection to key that went idle last, preferring one parked on
  // loop, skipping (and closing) those that idled too long or on which the
  // upstream sent something (IdleQuiet). It counts as leased.
  std::optional<Idle> Take(const std::string& key, const void* loop = nullptr);

  // Hands a leased connection back: to the oldest waiter for key, else to the
  // idle lists within the limits (what does not fit lingers, then closes).
  // Called on the loop a parked connection lives on, where its watch runs.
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

  // Closes every connection idle since before now - idleTimeout and every
  // surplus one whose linger has passed (keeping it instead where the limits
  // now have room). Returns how long until it should run again: the linger
  // while connections linger, else a second.
  Clock::duration Sweep(Clock::time_point now);

  // Connections idle, kept or lingering.
  std::size_t IdleCount() const;
  std::size_t IdleCount(const std::string& key) const;
  // Of those, the surplus ones lingering.
  std::size_t Lingering(const std::string& key) const;
  std::size_t Dialing(const std::string& key) const;
  std::size_t Leased(const std::string& key) const;

 private:
  struct Entry {
    Idle conn;
    std::string key;
    Clock::time_point since;
    std::uint64_t id;        // what the watch finds it by
    std::uint64_t loopTurn;  // its loop's hand-backs when it was shelved
  };
  using EntryList = std::list<Entry>;
  using ByKey = std::unordered_map<std::string, std::vector<EntryList::iterator>>;
  // Idle connections in the order they went idle, with an index per key
  // (most recent last).
  struct Shelf {
    EntryList entries;
    ByKey byKey;
    void Push(Entry entry);
    Idle Remove(EntryList::iterator it);
    std::size_t Count(const std::string& key) const;
    // The per-key index alone, for moving an entry between shelves.
    void index(EntryList::iterator it);
    void unindex(EntryList::iterator it);
  };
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

  // What the sweeper task and the watches hold: the pool while it lives. The
  // pool's destructor clears it under the lock, so neither touches a dead
  // pool. Lock order: this mutex before the pool's.
  struct Link {
    std::mutex mutex;
    Pool* pool = nullptr;
    // The sweeper's timer and loop, to cut its long wait short.
    boost::asio::steady_timer* timer = nullptr;
    boost::asio::any_io_executor loop;
  };

  // Gives conn to the oldest waiter (returned, to call unlocked) or to the
  // idle lists; closing holds what they cannot keep, to close unlocked.
  Deliver placeLocked(const std::string& key, Idle conn, std::vector<Idle>& closing);
  void shelveLocked(Shelf& shelf, const std::string& key, Idle conn, std::uint64_t id,
                    Clock::time_point now);
  void releaseLeaseLocked(const std::string& key);
  void noteHandBackLocked(const std::string& key, Clock::time_point now);
  // Takes the oldest waiter for key on loop, else the oldest, if any.
  Deliver popWaiterLocked(const std::string& key, const void* loop);
  // Lingering connections whose time is up: kept where there is room, else
  // into closing.
  // Examines at most `passed` lingering ones that must stay longer.
  void expireLingeringLocked(Clock::time_point now, std::vector<Idle>& closing, std::size_t passed);
  // The entry the watch numbered id fired on, if it is still idle.
  std::optional<Entry> retireWatchedLocked(std::uint64_t id);
  // True when a connection now lingers while the sweeper waits long; it is
  // then counted as woken.
  bool wakeSweeperLocked();
  // Closes what placing refused, wakes the sweeper when wake says so.
  void afterPlacing(std::vector<Idle>& closing, bool wake);
  // Starts the watch on a parked connection that has none yet; returns its
  // number (0 for a connection with no socket to watch).
  std::uint64_t watchLocked(const Idle& conn);
  void startSweeperOnce();
  // Cuts the sweeper's wait short; called with the link's mutex held.
  static void wakeLinked(const std::shared_ptr<Link>& link);

  const Limits limits_;
  const std::shared_ptr<Link> link_;

  mutable std::mutex mutex_;
  Shelf kept_;       // within the limits
  Shelf lingering_;  // surplus, oldest first, each until since + linger
  std::unordered_map<std::string, std::deque<Waiter>> waiters_;
  std::unordered_map<std::string, std::size_t> dialing_;  // dials under way per key
  std::unordered_map<std::string, std::size_t> leased_;   // connections in use per key
  std::unordered_map<std::string, HandBacks> handBacks_;
  // The longest time a lingering connection waited before it was taken
  // again, in this second and the one before: the waves' period.
  struct Waves {
    Clock::time_point start;
    Clock::duration current{}, previous{};
  };
  Waves waves_;
  Clock::duration lingerLocked() const;
  // Connections placed (handed back or dialled) per loop, all hosts: the
  // loop's progress, by which a lingering connection ages.
  std::unordered_map<const void*, std::uint64_t> loopTurns_;
  std::uint64_t nextWaiter_ = 1;
  std::uint64_t nextEntry_ = 1;
  bool sweeperStarted_ = false;
  // The sweeper waits long (nothing lingers): a new lingering connection
  // must wake it.
  bool sweeperNapping_ = false;
};

// How long a request that finds nothing idle while connections to its host
// are leased should wait for one to come back before it dials, or nullopt to
// dial at once. ahead counts the waiters that hand-backs must serve first,
// this one included; interval is the smoothed time between the host's
// hand-backs (max when none has been timed) and sinceLast the time since the
// latest one.
std::optional<Pool::Clock::duration> DialGrace(std::size_t ahead, Pool::Clock::duration interval,
                                               Pool::Clock::duration sinceLast);

// True when conn, about to be leased on loop (and called there), is known
// quiet by its watch, with no system call.
bool WatchedQuiet(const Pool::Idle& conn, const void* loop);

// True when nothing is pending on an idle connection to key: no byte, no end
// of stream, no error, checked without blocking. For bytes, logs one line
// quoting the first of them; an end of stream is an upstream closing an idle
// connection as it may, and is not logged.
bool IdleQuiet(int fd, const std::string& key);

// Closes a connection taken from the pool or refused by it. Safe from any
// thread, like the reactor's own deregistration.
void CloseIdle(Pool::Idle conn);

}  // namespace platform::httpclient
