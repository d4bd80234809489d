#include "platform/httpclient/pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/memory/loop_allocator.hpp"
#include "platform/task/executor.hpp"
#include "platform/text/quote.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

// Searched for a connection parked on the lessee's own loop: with one loop
// per core, one is almost always among the last few handed back.
constexpr std::size_t kLocalSearch = 16;
// The sweeper's pace while nothing lingers; a second's lateness in closing a
// connection idle for 90 s is of no consequence.
constexpr Pool::Clock::duration kRestTick = std::chrono::seconds(1);
// Hand-backs on its loop that a lingering connection must see pass before
// it counts as surplus: a loop that runs again after a pause has that much
// work to take it for.
constexpr std::uint64_t kLoopTurns = 64;
// Lingering connections a hand-back examines for expiry beyond those it
// closes; the sweeper examines them all.
constexpr std::size_t kPassedOnPlace = 8;

// The wait for a handed-back connection. Under load hand-backs come every
// few microseconds and a waiter is served long before a dial would be, and a
// dial that loses that race is one more connection to linger and close. The
// wait stays short of a millisecond, so that a request never waits longer
// than that on top of its dial when the hand-backs stop coming.
constexpr Pool::Clock::duration kGrace = std::chrono::microseconds(900);
// While nothing has been timed yet (the first hand-backs, or after a quiet
// spell), only the answers already on their way are waited for.
constexpr Pool::Clock::duration kUntimedGrace = std::chrono::microseconds(200);
constexpr Pool::Clock::duration kQuietSpell = std::chrono::seconds(1);
// A queue that hand-backs at their recent pace would take longer than the
// grace to reach is served by a dial at once.
constexpr Pool::Clock::duration kHopelessWait = kGrace;

// A loop whose requests take a grace this many times, each within the spell
// of the one before, has fewer connections than it has requests at once: it
// serves them by hand-backs, so no grace ever runs out and no dial is ever
// made, and every request that finds its connections all leased waits. Its
// next request dials instead, so the connections grow to the concurrency.
constexpr std::uint32_t kGracesPerDial = 8;
constexpr Pool::Clock::duration kGraceSpell = std::chrono::milliseconds(10);

// Counts a grace a loop's request takes now, in that loop's count and time
// of its last: true when this one should dial instead.
bool keepsWaiting(std::uint32_t& graces, Pool::Clock::time_point& last,
                  Pool::Clock::time_point now) {
  if (now - last > kGraceSpell) graces = 0;
  last = now;
  return ++graces >= kGracesPerDial;
}

void logIdleBytes(const std::string& key, std::string_view sample) {
  log::Print("http: upstream " + key + " sent bytes on an idle connection, closing it: " +
             text::Quote(sample, text::ControlEscape::kNamed));
}

}  // namespace

BriefMutex::BriefMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

BriefMutex::~BriefMutex() {
  pthread_mutex_destroy(&mutex_);
}

std::optional<Pool::Clock::duration> DialGrace(std::size_t ahead, Pool::Clock::duration interval,
                                               Pool::Clock::duration sinceLast) {
  if (interval == Pool::Clock::duration::max() || sinceLast >= kQuietSpell) return kUntimedGrace;
  if (interval > kGrace) return std::nullopt;
  const auto turns = static_cast<Pool::Clock::rep>(std::min<std::size_t>(ahead, 1u << 20));
  if (interval * turns > kHopelessWait) return std::nullopt;
  return kGrace;
}

bool WatchedQuiet(const Pool::Idle& conn, const void* loop) {
  // The loop test first: elsewhere the flags belong to another thread.
  return conn.parked && loop && conn.loop == loop && conn.parked->watch != 0 &&
         conn.parked->settled && !conn.parked->spoke;
}

bool IdleQuiet(int fd, const std::string& key) {
  char sample[kQuotedIdleBytes];
  ssize_t n;
  do {
    n = ::recv(fd, sample, sizeof sample, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
  if (n > 0) logIdleBytes(key, std::string_view(sample, static_cast<std::size_t>(n)));
  return false;
}

namespace {

// An idle connection has nothing in flight, so it may end with a reset
// instead of a FIN. That keeps its port out of TIME_WAIT: a busy proxy that
// closes surplus connections would otherwise fill the port range with
// TIME_WAIT and make every later connect slow.
void resetOnClose(int fd) {
  struct linger reset = {1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace

void CloseIdle(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  resetOnClose(socket.native_handle());
  boost::system::error_code ec;
  socket.close(ec);
}

void CloseIdle(Pool::Idle conn) {
  if (conn.fd < 0) return;
  if (conn.parked && conn.parked->socket.is_open()) return CloseIdle(conn.parked->socket);
  resetOnClose(conn.fd);
  ::close(conn.fd);
}

void Pool::HandBacks::Note(Clock::time_point now) {
  const auto sample = now - last;
  if (sample >= kQuietSpell)
    interval = Clock::duration::max();  // start timing afresh
  else if (interval == Clock::duration::max())
    interval = sample;
  else
    interval += (sample - interval) / 8;
  last = now;
}

void ParkedSocket::Recycle(boost::asio::ip::tcp::socket s) {
  socket = std::move(s);
  watch = 0;
  settled = false;
  spoke = false;
}

Pool::OnLoop* Pool::Host::Find(const void* loop) {
  for (auto& on : loops)
    if (on.loop == loop) return &on;
  return nullptr;
}

std::deque<Pool::Waiter>::iterator Pool::Host::FindWaiter(std::uint64_t id) {
  return std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.id == id; });
}

void Pool::Host::DropWaiter(std::deque<Waiter>::iterator waiter) {
  if (OnLoop* on = Find(waiter->loop); on && on->waiting > 0) --on->waiting;
  waiters.erase(waiter);
}

Pool::OnLoop& Pool::Host::On(const void* loop) {
  if (auto* on = Find(loop)) return *on;
  loops.push_back(OnLoop{});
  loops.back().loop = loop;
  return loops.back();
}

Pool::Pool(Limits limits) : limits_(limits), link_(std::make_shared<Link>()) {
  link_->pool = this;
}

Pool::~Pool() {
  {
    std::lock_guard link(link_->mutex);
    link_->pool = nullptr;
  }
  for (auto& entry : kept_) CloseIdle(entry.conn);
  for (auto& entry : lingering_) CloseIdle(entry.conn);
}

Pool& Pool::Process() {
  // Leaked on purpose: loop threads may use it until the process ends.
  static Pool* pool = new Pool(Limits{});
  return *pool;
}

std::uint64_t& Pool::turnsLocked(const void* loop) {
  for (auto& [of, turns] : loopTurns_)
    if (of == loop) return turns;
  return loopTurns_.emplace_back(loop, 0).second;
}

void Pool::shelveLocked(Host& host, Idle conn, bool lingering, std::uint64_t id,
                        Clock::time_point now) {
  EntryList& list = lingering ? lingering_ : kept_;
  if (spare_.empty())
    list.emplace_back();
  else
    list.splice(list.end(), spare_, spare_.begin());
  auto it = std::prev(list.end());
  const void* loop = conn.loop;
  it->conn = std::move(conn);
  it->host = &host;
  it->since = now;
  it->id = id != 0 ? id : nextEntry_.fetch_add(1, std::memory_order_relaxed);
  it->loopTurn = turnsLocked(loop);
  it->lingering = lingering;
  OnLoop& on = host.On(loop);
  (lingering ? on.lingering : on.kept).push_back(it);
  ++(lingering ? host.lingering : host.kept);
}

namespace {

template <typename Index, typename It>
void unindex(Index& index, It it) {
  // Mostly the last one (taken) or the first one (expired).
  auto pos = std::find(index.rbegin(), index.rend(), it);
  if (pos != index.rend()) index.erase(std::next(pos).base());
}

}  // namespace

Pool::Idle Pool::removeLocked(EntryList::iterator it) {
  Host& host = *it->host;
  if (OnLoop* on = host.Find(it->conn.loop)) unindex(it->lingering ? on->lingering : on->kept, it);
  --(it->lingering ? host.lingering : host.kept);
  Idle conn = std::move(it->conn);
  it->conn = Idle{};
  spare_.splice(spare_.begin(), it->lingering ? lingering_ : kept_, it);
  return conn;
}

bool Pool::nothingComingLocked(const OnLoop* me, Clock::time_point now) const {
  if (!me || me->leased == 0) return true;
  return !DialGrace(me->waiting + 1, me->handBacks.interval, now - me->handBacks.last);
}

std::optional<Pool::EntryList::iterator> Pool::pickLocked(Host& host, const void* loop,
                                                          bool elsewhere) {
  if (loop) {
    if (OnLoop* me = host.Find(loop)) {
      // Lingering ones first: they are the most recent, and would close
      // soon. The latest whose watch has settled, as it needs no check;
      // else the latest.
      for (Index* index : {&me->lingering, &me->kept}) {
        const std::size_t searched = std::min(index->size(), kLocalSearch);
        for (auto c = index->rbegin(); c != index->rbegin() + static_cast<std::ptrdiff_t>(searched);
             ++c)
          if (WatchedQuiet((*c)->conn, loop)) return *c;
      }
      if (!me->lingering.empty()) return me->lingering.back();
      if (!me->kept.empty()) return me->kept.back();
    }
    if (!elsewhere) return std::nullopt;
  }
  // The most recent of any loop, lingering ones first.
  std::optional<EntryList::iterator> latest;
  for (bool lingering : {true, false}) {
    for (auto& on : host.loops) {
      Index& index = lingering ? on.lingering : on.kept;
      if (!index.empty() && (!latest || index.back()->since > (*latest)->since))
        latest = index.back();
    }
    if (latest) break;
  }
  return latest;
}

std::optional<Pool::Idle> Pool::Take(const std::string& key, const void* loop) {
  while (true) {
    Idle conn;
    bool expired = false;
    {
      std::lock_guard lock(mutex_);
      auto found = hosts_.find(key);
      if (found == hosts_.end()) return std::nullopt;
      Host& host = found->second;
      if (host.kept + host.lingering == 0) return std::nullopt;
      const auto now = Clock::now();
      auto it = pickLocked(host, loop, !loop);
      if (!it && loop && nothingComingLocked(host.Find(loop), now))
        it = pickLocked(host, nullptr, true);
      if (!it) return std::nullopt;
      expired = now - (*it)->since >= limits_.idleTimeout;
      if ((*it)->lingering) {
        if (now - waves_.start >= std::chrono::seconds(1)) {
          waves_.previous = waves_.current;
          waves_.current = {};
          waves_.start = now;
        }
        waves_.current = std::max(waves_.current, now - (*it)->since);
      }
      conn = removeLocked(*it);
      if (!expired) leaseLocked(host, loop);
    }
    // Checked unlocked: the connection is out of the lists, no one else
    // sees it.
    if (!expired && (WatchedQuiet(conn, loop) || IdleQuiet(conn.fd, key))) return conn;
    CloseIdle(conn);
    if (!expired) Closed(key, loop);
  }
}

std::optional<Pool::Idle> Pool::TakeElsewhere(const std::string& key, std::uint64_t id) {
  Idle conn;
  {
    std::lock_guard lock(mutex_);
    auto found = hosts_.find(key);
    if (found == hosts_.end()) return std::nullopt;
    Host& host = found->second;
    if (host.kept + host.lingering == 0) return std::nullopt;
    auto waiter = host.FindWaiter(id);
    if (waiter == host.waiters.end()) return std::nullopt;
    auto it = pickLocked(host, nullptr, true);
    if (!it) return std::nullopt;
    const bool expired = Clock::now() - (*it)->since >= limits_.idleTimeout;
    conn = removeLocked(*it);
    if (!expired) {
      const void* loop = waiter->loop;
      host.DropWaiter(waiter);
      leaseLocked(host, loop);
      return conn;
    }
  }
  CloseIdle(std::move(conn));  // the sweeper's due, done here
  return std::nullopt;
}

void Pool::leaseLocked(Host& host, const void* loop) {
  ++host.leased;
  OnLoop& on = host.On(loop);
  on.peak = std::max(on.peak, ++on.leased);
}

bool Pool::wantedLocked(OnLoop& on, Clock::time_point now) const {
  const auto span = limits_.demandSpan;
  if (now - on.spanStart >= span) {
    // The peak since the last look counts as the previous span's even after
    // a long pause: a burst after a quiet spell is not forgotten at its
    // first look, and it is gone a span later.
    on.previousPeak = on.peak;
    on.peak = on.leased;
    on.spanStart = now;
  }
  return on.leased + on.kept.size() + on.lingering.size() <= std::max(on.peak, on.previousPeak);
}

void Pool::releaseLeaseLocked(Host& host, const void* loop) {
  // Counted where it was leased: a connection handed back without a lease
  // (tests do) leaves the counts alone.
  OnLoop* on = host.Find(loop);
  if (!on || on->leased == 0) return;
  --on->leased;
  --host.leased;
}

Pool::Deliver Pool::popWaiterLocked(Host& host, const void* loop, bool handBack, bool lease) {
  auto& queue = host.waiters;
  if (queue.empty()) return {};
  // Only the head of the queue is searched: a waiter on another loop that
  // stays passed over still has its dial under way.
  constexpr std::size_t kSearched = 32;
  const auto end = queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), kSearched));
  auto chosen = std::find_if(queue.begin(), end, [&](const Waiter& w) { return w.loop == loop; });
  if (chosen == end) {
    // A hand-back stays on its loop unless the waiter elsewhere has nothing
    // coming on its own; a dial serves whoever waits longest.
    chosen = handBack ? std::find_if(queue.begin(), end, [](const Waiter& w) { return w.anyLoop; })
                      : queue.begin();
    if (chosen == end) return {};
  }
  Deliver deliver = std::move(chosen->deliver);
  if (lease) leaseLocked(host, chosen->loop);
  host.DropWaiter(chosen);
  return deliver;
}

Pool::Deliver Pool::placeLocked(Host& host, Idle& conn, std::uint64_t id, bool handBack,
                                std::vector<Idle>& closing) {
  ++turnsLocked(conn.loop);
  if (conn.parked && conn.parked->spoke) {
    // Its watch fired while a waiter held it: never leased again.
    closing.push_back(std::move(conn));
    return {};
  }
  if (Deliver deliver = popWaiterLocked(host, conn.loop, handBack, true)) return deliver;
  const auto now = Clock::now();
  expireLingeringLocked(now, closing, kPassedOnPlace);
  if (host.kept >= limits_.maxIdlePerHost) {
    shelveLocked(host, std::move(conn), true, id, now);
    return {};
  }
  shelveLocked(host, std::move(conn), false, id, now);
  if (kept_.size() > limits_.maxIdle) closing.push_back(removeLocked(kept_.begin()));
  return {};
}

Pool::Clock::duration Pool::lingerLocked() const {
  return std::clamp(2 * std::max(waves_.current, waves_.previous), limits_.linger,
                    limits_.lingerAtMost);
}

void Pool::expireLingeringLocked(Clock::time_point now, std::vector<Idle>& closing,
                                 std::size_t passed) {
  const auto linger = lingerLocked();
  for (auto it = lingering_.begin(); it != lingering_.end() && passed > 0;) {
    const auto age = now - it->since;
    if (age < linger) break;  // the later ones are younger still
    auto next = std::next(it);
    const bool busyLoopPassedIt = turnsLocked(it->conn.loop) - it->loopTurn >= kLoopTurns;
    Host& host = *it->host;
    if (age < limits_.lingerAtMost &&
        (!busyLoopPassedIt || wantedLocked(host.On(it->conn.loop), now))) {
      --passed;
    } else if (host.kept < limits_.maxIdlePerHost && kept_.size() < limits_.maxIdle) {
      // Room again (a kept one was taken meanwhile): it stays, with its watch.
      OnLoop& on = host.On(it->conn.loop);
      unindex(on.lingering, it);
      on.kept.push_back(it);
      --host.lingering;
      ++host.kept;
      it->lingering = false;
      kept_.splice(kept_.end(), lingering_, it);
    } else {
      closing.push_back(removeLocked(it));
    }
    it = next;
  }
}

bool Pool::wakeSweeperLocked() {
  if (lingering_.empty() || !sweeperNapping_) return false;
  sweeperNapping_ = false;
  return true;
}

void Pool::wakeLinked(const std::shared_ptr<Link>& link) {
  // The timer is the sweeper's, on its loop: cancelled there.
  if (link->timer)
    asio::post(link->loop, [link] {
      std::lock_guard lock(link->mutex);
      if (link->timer) link->timer->cancel();
    });
}

void Pool::afterPlacing(std::vector<Idle>& closing, bool wake) {
  for (auto& conn : closing) CloseIdle(std::move(conn));
  if (wake) {
    std::lock_guard lock(link_->mutex);
    wakeLinked(link_);
  }
  if (!sweeperStarted_.load(std::memory_order_acquire)) startSweeperOnce();
}

void Pool::Put(const std::string& key, Idle conn) {
  // Watched from here on, also on its way to a waiter: one on this loop then
  // knows it quiet as a lessee of an idle one does. Started before the lock
  // is taken, as it may try the socket.
  const std::uint64_t id = watch(conn);
  std::vector<Idle> closing;
  Deliver deliver;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto [found, fresh] = hosts_.try_emplace(key);
    Host& host = found->second;
    if (fresh) host.key = &found->first;
    releaseLeaseLocked(host, conn.loop);
    const auto now = Clock::now();
    host.On(conn.loop).handBacks.Note(now);
    host.handBacks.Note(now);
    deliver = placeLocked(host, conn, id, true, closing);
    wake = wakeSweeperLocked();
  }
  if (deliver) deliver(std::move(conn), std::string());
  afterPlacing(closing, wake);
}

void Pool::Retaken(const std::string& key, const void* loop, std::size_t handBacks) {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  if (found == hosts_.end()) return;
  Host& host = found->second;
  OnLoop& on = host.On(loop);
  const auto now = Clock::now();
  // As many hand-backs at once: the smoothed intervals move as far towards
  // none as that many would take them (a few dozen are as good as all).
  for (std::size_t i = 0; i < std::min<std::size_t>(handBacks, 32); ++i) {
    on.handBacks.Note(now);
    host.handBacks.Note(now);
  }
  turnsLocked(loop) += handBacks;
}

void Pool::Lent(const std::string& key, const void* loop) {
  std::lock_guard lock(mutex_);
  auto [found, fresh] = hosts_.try_emplace(key);
  if (fresh) found->second.key = &found->first;
  leaseLocked(found->second, loop);
}

void Pool::Closed(const std::string& key, const void* loop) {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  if (found != hosts_.end()) releaseLeaseLocked(found->second, loop);
}

Pool::Waiting Pool::Wait(const std::string& key, Deliver deliver, const void* loop) {
  std::lock_guard lock(mutex_);
  auto [found, fresh] = hosts_.try_emplace(key);
  Host& host = found->second;
  if (fresh) host.key = &found->first;
  Waiting waiting{nextWaiter_++, false};
  OnLoop& me = host.On(loop);
  ++me.waiting;
  host.waiters.push_back(Waiter{waiting.id, std::move(deliver), loop, true});
  if (host.dialing < host.waiters.size()) {
    // A grace for a hand-back on this loop while one should come soon, and
    // then hand-backs elsewhere stay on their loops. Else, rather than dial,
    // a grace for a hand-back on any loop while those come soon enough.
    const auto now = Clock::now();
    std::optional<Clock::duration> grace;
    if (me.leased > 0)
      grace = DialGrace(me.waiting, me.handBacks.interval, now - me.handBacks.last);
    if (grace) {
      host.waiters.back().anyLoop = false;
    } else if (host.leased > 0) {
      grace = DialGrace(host.waiters.size() - host.dialing, host.handBacks.interval,
                        now - host.handBacks.last);
    }
    if (grace && keepsWaiting(me.gracesSinceDial, me.lastGrace, now)) grace.reset();
    if (grace) {
      waiting.grace = *grace;
    } else {
      ++host.dialing;
      waiting.dial = true;
      me.gracesSinceDial = 0;
    }
  }
  return waiting;
}

bool Pool::DialAfterGrace(const std::string& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  if (found == hosts_.end()) return false;
  Host& host = found->second;
  auto waiter = host.FindWaiter(id);
  if (waiter == host.waiters.end()) return false;
  waiter->anyLoop = true;
  if (host.dialing >= host.waiters.size()) return false;
  ++host.dialing;
  return true;
}

void Pool::DialDone(const std::string& key, std::optional<Idle> conn, const std::string& error) {
  const std::uint64_t id = conn ? watch(*conn) : 0;
  std::vector<Idle> closing;
  Deliver deliver;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto [found, fresh] = hosts_.try_emplace(key);
    Host& host = found->second;
    if (fresh) host.key = &found->first;
    if (host.dialing > 0) --host.dialing;
    if (conn) {
      deliver = placeLocked(host, *conn, id, false, closing);
      wake = wakeSweeperLocked();
    } else if (host.waiters.size() > host.dialing) {
      // To the oldest waiter; a failure leases nothing.
      deliver = popWaiterLocked(host, host.waiters.front().loop, false, false);
    }
  }
  if (deliver) deliver(conn ? *conn : Idle{}, conn ? std::string() : error);
  if (conn) afterPlacing(closing, wake);
}

bool Pool::CancelWait(const std::string& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  if (found == hosts_.end()) return false;
  Host& host = found->second;
  auto waiter = host.FindWaiter(id);
  if (waiter == host.waiters.end()) return false;
  host.DropWaiter(waiter);
  return true;
}

std::optional<std::pair<Pool::Idle, std::string>> Pool::retireWatchedLocked(std::uint64_t id) {
  for (EntryList* list : {&lingering_, &kept_})
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->id != id) continue;
      std::string key = *it->host->key;
      return std::make_pair(removeLocked(it), std::move(key));
    }
  return std::nullopt;
}

std::uint64_t Pool::watch(const Idle& conn) {
  if (!conn.parked || !conn.parked->socket.is_open()) return 0;
  ParkedSocket& parked = *conn.parked;
  if (parked.watch != 0) return parked.watch;  // still on since a waiter gave it back
  parked.watch = nextEntry_.fetch_add(1, std::memory_order_relaxed);
  // The handlers hold the parked socket weakly: it holds their operation,
  // and whoever leases or closes it ends the operation first.
  std::weak_ptr<ParkedSocket> weak = conn.parked;
  auto spoke = [link = link_, weak, id = parked.watch](const boost::system::error_code& ec,
                                                       std::size_t n) {
    // Cancelled: leased or closed meanwhile.
    if (ec == asio::error::operation_aborted) return;
    auto parked = weak.lock();
    // Gone, or parked anew since (a recycled one, with a watch of its own).
    if (!parked || parked->watch != id) return;
    parked->spoke = true;
    std::optional<std::pair<Idle, std::string>> retired;
    {
      std::lock_guard lock(link->mutex);
      if (!link->pool) return;
      std::lock_guard poolLock(link->pool->mutex_);
      retired = link->pool->retireWatchedLocked(id);
    }
    // Not idle any more: on its way to a waiter, who sees it spoke.
    if (!retired) return;
    if (!ec && n > 0) logIdleBytes(retired->second, std::string_view(parked->sample.data(), n));
    CloseIdle(std::move(retired->first));
  };
  // The reactor tries the peek at once when the socket may have something
  // to read (not when its last read left it drained), and queues it when
  // there is nothing: a would-block left in errno by that try means the peek
  // waits now and found the socket quiet, so the watch is settled at once.
  errno = 0;
  parked.socket.async_receive(asio::buffer(parked.sample), asio::socket_base::message_peek,
                              memory::OnLoopMemory(std::move(spoke)));
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    parked.settled = true;
    return parked.watch;
  }
  // Else it was not tried, or it found something and completes through the
  // loop's queue, not here: settled after anything queued has run.
  memory::PostOnLoop(parked.socket.get_executor(), [weak, id = parked.watch] {
    if (auto parked = weak.lock(); parked && parked->watch == id) parked->settled = true;
  });
  return parked.watch;
}

Pool::Clock::duration Pool::Sweep(Clock::time_point now) {
  std::vector<Idle> closing;
  Clock::duration next = kRestTick;
  {
    std::lock_guard lock(mutex_);
    while (!kept_.empty() && now - kept_.front().since >= limits_.idleTimeout)
      closing.push_back(removeLocked(kept_.begin()));
    expireLingeringLocked(now, closing, SIZE_MAX);
    // A host nothing refers to any more, and whose hand-backs are no longer
    // timed, is forgotten.
    std::erase_if(hosts_, [&](const auto& entry) {
      const Host& host = entry.second;
      if (host.kept + host.lingering > 0 || !host.waiters.empty() || host.dialing > 0 ||
          host.leased > 0)
        return false;
      return std::all_of(host.loops.begin(), host.loops.end(), [&](const OnLoop& on) {
        return now - on.handBacks.last >= limits_.idleTimeout;
      });
    });
    if (!lingering_.empty()) next = lingerLocked();
    sweeperNapping_ = lingering_.empty();
  }
  for (auto& conn : closing) CloseIdle(std::move(conn));
  return next;
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return kept_.size() + lingering_.size();
}

std::size_t Pool::IdleCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  return found == hosts_.end() ? 0 : found->second.kept + found->second.lingering;
}

std::size_t Pool::Lingering(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  return found == hosts_.end() ? 0 : found->second.lingering;
}

std::size_t Pool::Dialing(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  return found == hosts_.end() ? 0 : found->second.dialing;
}

std::size_t Pool::Leased(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = hosts_.find(key);
  return found == hosts_.end() ? 0 : found->second.leased;
}

void Pool::startSweeperOnce() {
  if (sweeperStarted_.exchange(true, std::memory_order_acq_rel)) return;
  // One timer task for the whole pool. It waits a second while nothing
  // lingers, else a linger; a connection that starts to linger while it
  // waits long cuts the wait short.
  task::Spawn([](std::shared_ptr<Link> link) -> task::Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(link->mutex);
      link->timer = &timer;
      link->loop = timer.get_executor();
    }
    while (true) {
      Clock::duration next;
      {
        std::lock_guard lock(link->mutex);
        if (!link->pool) {
          link->timer = nullptr;
          co_return;
        }
        next = link->pool->Sweep(Clock::now());
      }
      timer.expires_after(next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }(link_));
}

}  // namespace platform::httpclient
