// The process-wide pool of idle upstream connections, and the queue of
// requests waiting for one. An idle connection stays the socket it was,
// registered with the loop it was used on (its descriptor kept beside it),
// and the pool keeps it with the other connections of that loop: a request
// takes, and a hand-back gives, connections of its own loop, so in steady
// state a connection never changes loops (which would cost the reactor's
// deregistration, registration and mode switch, and a check of the socket
// from the new loop). A request takes another loop's idle connection
// (AdoptIdle moves it) only when its own loop has nothing coming: no
// connection of its own leased, or hand-backs too seldom to wait for; or
// once its grace for a hand-back of its own loop has passed, rather than
// dial.
//
// Dials are shared by the waiters of a host rather than owned by one request:
// a request that finds nothing idle starts a dial only when the dials already
// under way are fewer than the requests waiting, and every connection, dialled
// or handed back, goes to the oldest waiter on its loop before the idle lists
// (a handed-back one goes to a waiter elsewhere only when that waiter's own
// loop has nothing coming for it). So a waiter served by a handed-back
// connection leaves its dial to the next waiter, and under steady load the
// live connections grow to the concurrency and dials stop. The pool also
// times how often each loop hands back each host's connections: a request
// that finds nothing idle while hand-backs on its loop come often enough to
// reach it soon waits for one, under a millisecond (DialGrace), before it
// takes one elsewhere or dials; else, while the hand-backs of all loops come
// often enough, it waits as long for one from any loop. A loop whose requests
// keep taking graces has fewer connections than requests at once (hand-backs
// serve them all, so no grace runs out): every few graces, one of them dials
// instead, and its connections grow to its concurrency.
//
// The limits (per host, in all, idle time) are the pool's state at rest,
// across all loops. Under load a connection is idle only for the moment
// between one answer and its client's next request, so one handed back
// beyond the per-host limit lingers as surplus, for a request arriving in
// that moment, before it is closed (Limits::linger says how long). Closing it
// at once would make the next request dial (or wait) although a connection
// was there a moment ago.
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
// In front of the pool, each loop keeps the connections it handed back in
// the last millisecond on a shelf of its own (hand_back_shelf.hpp), still
// leased as the pool sees them: under load most requests take one of those,
// and the pool sees the hand-back only when none does.
//
// Safe from any thread: every member is guarded by one mutex that is held only
// for list updates, never across I/O or a callback. Each operation looks its
// host up once; the shelves' nodes are recycled.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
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
// on it. A lease on the same loop keeps the emptied one for its own
// hand-back (Recycle); its flags are touched on the socket's loop only.
struct ParkedSocket {
  explicit ParkedSocket(boost::asio::ip::tcp::socket s) : socket(std::move(s)) {}
  boost::asio::ip::tcp::socket socket;
  std::array<char, kQuotedIdleBytes> sample{};  // what the watch peeks into
  std::uint64_t watch = 0;                      // the watch's number, 0 before it starts
  // The watch's first try found the socket quiet, or whatever its start may
  // have queued on the loop has run: a watch still pending means nothing
  // arrived.
  bool settled = false;
  bool spoke = false;  // the watch saw bytes, an end of stream or an error
  // Parks s in this emptied one, as if made anew: a late handler of the
  // former watch finds a different number and leaves it alone.
  void Recycle(boost::asio::ip::tcp::socket s);
};

// A mutex that spins a moment before it sleeps: the pool's is held for a
// few list updates only, so a loop that finds it taken mostly gets it within
// that moment, without the two system calls of sleeping and waking.
class BriefMutex {
 public:
  BriefMutex();
  ~BriefMutex();
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

 private:
  pthread_mutex_t mutex_;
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
    // A loop's demand is the most connections to a host it had leased at
    // once in this span and the one before. While the loop's connections to
    // the host (leased and idle) are no more than that, its lingering ones
    // are the next wave's and stay up to lingerAtMost: the requests of a busy
    // client come in waves, and one closed between two waves is dialled
    // again at the next.
    Clock::duration demandSpan = std::chrono::milliseconds(250);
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
    // Nothing to dial yet: connections to the host are leased (on the
    // caller's loop, else on any) and one should come back within this
    // long, so the caller waits that much for it and then asks
    // TakeElsewhere, then DialAfterGrace. Zero when dial or nothing is to be
    // done.
    Clock::duration grace{};
  };

  explicit Pool(Limits limits);
  // Closes what is idle; the sweeper task and the watches, if any, stop
  // touching it.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  static Pool& Process();

  // The connection to key parked on loop that went idle last, skipping (and
  // closing) those that idled too long or on which the upstream sent
  // something (IdleQuiet); another loop's only when loop has nothing coming
  // (nothing leased there, or hand-backs too seldom to wait for). A null
  // loop takes from any. It counts as leased on loop.
  std::optional<Idle> Take(const std::string& key, const void* loop = nullptr);
  // After its grace, for the waiter id still waiting: withdraws it and gives
  // it the most recent idle connection to key of any loop, if there is one
  // (counted as leased on the waiter's loop, and not checked yet).
  std::optional<Idle> TakeElsewhere(const std::string& key, std::uint64_t id);

  // Hands a leased connection back: to the oldest waiter for key on its
  // loop, else to the oldest one whose own loop has nothing coming, else to
  // the idle lists within the limits (what does not fit lingers, then
  // closes). Called on the loop a parked connection lives on, where its
  // watch runs.
  void Put(const std::string& key, Idle conn);
  // Hand-backs of connections to key on loop that its requests took again at
  // once, without the pool (hand_back_shelf.hpp): timed as hand-backs, and
  // the connections stay leased.
  void Retaken(const std::string& key, const void* loop, std::size_t handBacks);
  // A connection to key leased on loop without the pool (a retry's own dial).
  void Lent(const std::string& key, const void* loop = nullptr);
  // A connection to key leased on loop was closed instead of handed back.
  void Closed(const std::string& key, const void* loop = nullptr);

  // Registers a request waiting for a connection to key on loop. The id
  // withdraws it.
  Waiting Wait(const std::string& key, Deliver deliver, const void* loop = nullptr);
  // After the grace: true when the waiter id is still waiting and the dials
  // under way are fewer than the waiters; the caller then starts a dial and
  // reports it with DialDone. Either way a hand-back on any loop may serve
  // the waiter from now on.
  bool DialAfterGrace(const std::string& key, std::uint64_t id);
  // Ends a dial that Wait asked for: a connection goes as Put says (to a
  // waiter elsewhere if none waits on its loop); a failure goes to the oldest
  // waiter when the dials still under way are fewer than the waiters, else
  // it is dropped (another dial serves them).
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
  struct Host;
  struct Entry {
    Idle conn;
    Host* host = nullptr;
    Clock::time_point since;
    std::uint64_t id = 0;        // what the watch finds it by
    std::uint64_t loopTurn = 0;  // its loop's hand-backs when it was shelved
    bool lingering = false;
  };
  // Idle connections in the order they went idle, across hosts and loops.
  using EntryList = std::list<Entry>;
  // A loop's idle connections to one host, most recent last.
  using Index = std::vector<EntryList::iterator>;
  // How often connections to one host come back (on one loop, or on all).
  struct HandBacks {
    Clock::time_point last{};
    Clock::duration interval = Clock::duration::max();  // smoothed; max until measured
    void Note(Clock::time_point now);
  };
  // One host's connections on one loop.
  struct OnLoop {
    const void* loop = nullptr;
    Index kept, lingering;
    std::size_t leased = 0;
    std::size_t waiting = 0;
    HandBacks handBacks;
    // The most leased at once in this demand span and the previous one.
    std::size_t peak = 0, previousPeak = 0;
    Clock::time_point spanStart{};
    // Graces taken by this loop's requests since its last dial, the last of
    // them at lastGrace (see keepsWaiting in pool.cpp).
    std::uint32_t gracesSinceDial = 0;
    Clock::time_point lastGrace{};
  };
  struct Waiter {
    std::uint64_t id;
    Deliver deliver;
    const void* loop;
    // A hand-back on another loop may serve it: its own loop has nothing
    // coming, or its grace has passed.
    bool anyLoop;
  };
  struct Host {
    const std::string* key = nullptr;  // the map's own
    std::vector<OnLoop> loops;         // as many as there are loop threads
    std::deque<Waiter> waiters;
    std::size_t dialing = 0;  // dials under way
    std::size_t leased = 0;   // connections in use, all loops
    std::size_t kept = 0, lingering = 0;
    HandBacks handBacks;  // all loops
    OnLoop& On(const void* loop);
    OnLoop* Find(const void* loop);
    std::deque<Waiter>::iterator FindWaiter(std::uint64_t id);  // waiters.end() if gone
    void DropWaiter(std::deque<Waiter>::iterator waiter);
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

  // Gives conn to a waiter (returned, to call unlocked) or to the idle lists;
  // closing holds what they cannot keep, to close unlocked. handBack tells a
  // hand-back (which serves waiters elsewhere only when they may take one)
  // from a dial.
  // id is the watch's number (0 for none).
  Deliver placeLocked(Host& host, Idle& conn, std::uint64_t id, bool handBack,
                      std::vector<Idle>& closing);
  void shelveLocked(Host& host, Idle conn, bool lingering, std::uint64_t id, Clock::time_point now);
  // Takes an entry off the shelves, recycling its node.
  Idle removeLocked(EntryList::iterator it);
  // The idle connection a lessee on loop takes: its loop's most recent
  // (preferring one its watch knows quiet), else, when elsewhere, the most
  // recent of any loop.
  std::optional<EntryList::iterator> pickLocked(Host& host, const void* loop, bool elsewhere);
  // True when a request on me's loop should take another loop's connection
  // rather than wait for one of its own.
  bool nothingComingLocked(const OnLoop* me, Clock::time_point now) const;
  // True when on's connections (leased and idle) are no more than its
  // recent demand: a lingering one there is wanted by the next wave.
  bool wantedLocked(OnLoop& on, Clock::time_point now) const;
  void releaseLeaseLocked(Host& host, const void* loop);
  void leaseLocked(Host& host, const void* loop);
  // Takes the oldest waiter on loop, else the oldest allowed elsewhere.
  Deliver popWaiterLocked(Host& host, const void* loop, bool handBack, bool lease);
  // Lingering connections whose time is up: kept where there is room, else
  // into closing. Examines at most `passed` lingering ones that must stay
  // longer.
  void expireLingeringLocked(Clock::time_point now, std::vector<Idle>& closing, std::size_t passed);
  // The connection the watch numbered id fired on, and its host's key, if it
  // is still idle.
  std::optional<std::pair<Idle, std::string>> retireWatchedLocked(std::uint64_t id);
  // True when a connection now lingers while the sweeper waits long; it is
  // then counted as woken.
  bool wakeSweeperLocked();
  // Closes what placing refused, wakes the sweeper when wake says so.
  void afterPlacing(std::vector<Idle>& closing, bool wake);
  // Starts the watch on a parked connection that has none yet, on its loop
  // and without the lock; returns its number (0 for a connection with no
  // socket to watch).
  std::uint64_t watch(const Idle& conn);
  void startSweeperOnce();
  // Cuts the sweeper's wait short; called with the link's mutex held.
  static void wakeLinked(const std::shared_ptr<Link>& link);
  std::uint64_t& turnsLocked(const void* loop);

  const Limits limits_;
  const std::shared_ptr<Link> link_;

  mutable BriefMutex mutex_;
  std::unordered_map<std::string, Host> hosts_;
  EntryList kept_;       // within the limits
  EntryList lingering_;  // surplus, oldest first, each until since + linger
  EntryList spare_;      // nodes for the next entries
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
  std::vector<std::pair<const void*, std::uint64_t>> loopTurns_;
  std::uint64_t nextWaiter_ = 1;
  std::atomic<std::uint64_t> nextEntry_{1};
  std::atomic<bool> sweeperStarted_{false};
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
// The same for an idle connection held as a socket.
void CloseIdle(boost::asio::ip::tcp::socket& socket);

// What the pool knows a loop by: its execution context.
inline const void* LoopOf(const boost::asio::any_io_executor& ex) {
  return &boost::asio::query(ex, boost::asio::execution::context);
}

}  // namespace platform::httpclient
