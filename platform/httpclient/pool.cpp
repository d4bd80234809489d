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

void logIdleBytes(const std::string& key, std::string_view sample) {
  log::Print("http: upstream " + key + " sent bytes on an idle connection, closing it: " +
             text::Quote(sample, text::ControlEscape::kNamed));
}

}  // namespace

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

void CloseIdle(Pool::Idle conn) {
  if (conn.fd < 0) return;
  // An idle connection has nothing in flight, so it may end with a reset
  // instead of a FIN. That keeps its port out of TIME_WAIT: a busy proxy
  // that closes surplus connections would otherwise fill the port range
  // with TIME_WAIT and make every later connect slow.
  struct linger reset = {1, 0};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  if (conn.parked && conn.parked->socket.is_open()) {
    boost::system::error_code ec;
    conn.parked->socket.close(ec);
    return;
  }
  ::close(conn.fd);
}

void Pool::Shelf::Push(Entry entry) {
  entries.push_back(std::move(entry));
  index(std::prev(entries.end()));
}

void Pool::Shelf::index(EntryList::iterator it) {
  byKey[it->key].push_back(it);
}

void Pool::Shelf::unindex(EntryList::iterator it) {
  auto found = byKey.find(it->key);
  if (found == byKey.end()) return;
  auto& list = found->second;
  // Mostly the last one (taken) or the first one (expired).
  auto pos = std::find(list.rbegin(), list.rend(), it);
  if (pos != list.rend()) list.erase(std::next(pos).base());
  if (list.empty()) byKey.erase(found);
}

Pool::Idle Pool::Shelf::Remove(EntryList::iterator it) {
  unindex(it);
  Idle conn = std::move(it->conn);
  entries.erase(it);
  return conn;
}

std::size_t Pool::Shelf::Count(const std::string& key) const {
  auto found = byKey.find(key);
  return found == byKey.end() ? 0 : found->second.size();
}

Pool::Pool(Limits limits) : limits_(limits), link_(std::make_shared<Link>()) {
  link_->pool = this;
}

Pool::~Pool() {
  {
    std::lock_guard link(link_->mutex);
    link_->pool = nullptr;
  }
  for (auto& entry : kept_.entries) CloseIdle(entry.conn);
  for (auto& entry : lingering_.entries) CloseIdle(entry.conn);
}

Pool& Pool::Process() {
  // Leaked on purpose: loop threads may use it until the process ends.
  static Pool* pool = new Pool(Limits{});
  return *pool;
}

std::optional<Pool::Idle> Pool::Take(const std::string& key, const void* loop) {
  while (true) {
    Idle conn;
    bool expired = false;
    {
      std::lock_guard lock(mutex_);
      auto pick = [&](Shelf& shelf, bool local) -> std::optional<EntryList::iterator> {
        auto found = shelf.byKey.find(key);
        if (found == shelf.byKey.end()) return std::nullopt;
        auto& list = found->second;
        if (!local) return list.back();
        // The latest whose watch has settled, as it needs no check; else the
        // latest on this loop.
        std::optional<EntryList::iterator> latest;
        const std::size_t searched = std::min(list.size(), kLocalSearch);
        for (auto c = list.rbegin(); c != list.rbegin() + static_cast<std::ptrdiff_t>(searched);
             ++c) {
          if ((*c)->conn.loop != loop) continue;
          if (WatchedQuiet((*c)->conn, loop)) return *c;
          if (!latest) latest = *c;
        }
        return latest;
      };
      // Lingering ones first: they are the most recent, and would close soon.
      Shelf* from = nullptr;
      std::optional<EntryList::iterator> it;
      for (bool local : {true, false}) {
        if (local && !loop) continue;
        for (Shelf* shelf : {&lingering_, &kept_}) {
          if (!from && (it = pick(*shelf, local))) from = shelf;
        }
      }
      if (!from) return std::nullopt;
      const auto now = Clock::now();
      expired = now - (*it)->since >= limits_.idleTimeout;
      if (from == &lingering_) {
        if (now - waves_.start >= std::chrono::seconds(1)) {
          waves_.previous = waves_.current;
          waves_.current = {};
          waves_.start = now;
        }
        waves_.current = std::max(waves_.current, now - (*it)->since);
      }
      conn = from->Remove(*it);
      if (!expired) ++leased_[key];
    }
    // Checked unlocked: the connection is out of the lists, no one else
    // sees it.
    if (!expired && (WatchedQuiet(conn, loop) || IdleQuiet(conn.fd, key))) return conn;
    CloseIdle(conn);
    if (!expired) Closed(key);
  }
}

Pool::Deliver Pool::popWaiterLocked(const std::string& key, const void* loop) {
  auto waiting = waiters_.find(key);
  if (waiting == waiters_.end()) return {};
  auto& queue = waiting->second;
  // Only the head of the queue is searched: a waiter on another loop that
  // stays passed over still has its dial under way.
  constexpr std::size_t kSearched = 32;
  auto chosen = queue.begin();
  auto end = queue.begin() + static_cast<std::ptrdiff_t>(std::min(queue.size(), kSearched));
  for (auto it = queue.begin(); loop && it != end; ++it)
    if (it->loop == loop) {
      chosen = it;
      break;
    }
  Deliver deliver = std::move(chosen->deliver);
  queue.erase(chosen);
  if (waiting->second.empty()) waiters_.erase(waiting);
  return deliver;
}

void Pool::shelveLocked(Shelf& shelf, const std::string& key, Idle conn, std::uint64_t id,
                        Clock::time_point now) {
  const std::uint64_t turn = loopTurns_[conn.loop];
  if (id == 0) id = nextEntry_++;
  shelf.Push(Entry{std::move(conn), key, now, id, turn});
}

Pool::Deliver Pool::placeLocked(const std::string& key, Idle conn, std::vector<Idle>& closing) {
  ++loopTurns_[conn.loop];
  if (conn.parked && conn.parked->spoke) {
    // Its watch fired while a waiter held it: never leased again.
    closing.push_back(std::move(conn));
    return {};
  }
  // Watched from here on, also on its way to a waiter: one on this loop then
  // knows it quiet as a lessee of an idle one does.
  const std::uint64_t id = watchLocked(conn);
  Deliver deliver = popWaiterLocked(key, conn.loop);
  if (deliver) {
    ++leased_[key];
    return deliver;
  }
  const auto now = Clock::now();
  expireLingeringLocked(now, closing, kPassedOnPlace);
  if (kept_.Count(key) >= limits_.maxIdlePerHost) {
    shelveLocked(lingering_, key, std::move(conn), id, now);
    return {};
  }
  shelveLocked(kept_, key, std::move(conn), id, now);
  if (kept_.entries.size() > limits_.maxIdle)
    closing.push_back(kept_.Remove(kept_.entries.begin()));
  return {};
}

Pool::Clock::duration Pool::lingerLocked() const {
  return std::clamp(2 * std::max(waves_.current, waves_.previous), limits_.linger,
                    limits_.lingerAtMost);
}

void Pool::expireLingeringLocked(Clock::time_point now, std::vector<Idle>& closing,
                                 std::size_t passed) {
  const auto linger = lingerLocked();
  for (auto it = lingering_.entries.begin(); it != lingering_.entries.end() && passed > 0;) {
    const auto age = now - it->since;
    if (age < linger) break;  // the later ones are younger still
    auto next = std::next(it);
    auto turns = loopTurns_.find(it->conn.loop);
    const bool busyLoopPassedIt =
        turns != loopTurns_.end() && turns->second - it->loopTurn >= kLoopTurns;
    if (age < limits_.lingerAtMost && !busyLoopPassedIt) {
      --passed;
    } else if (kept_.Count(it->key) < limits_.maxIdlePerHost &&
               kept_.entries.size() < limits_.maxIdle) {
      // Room again (a kept one was taken meanwhile): it stays, with its watch.
      lingering_.unindex(it);
      kept_.entries.splice(kept_.entries.end(), lingering_.entries, it);
      kept_.index(it);
    } else {
      closing.push_back(lingering_.Remove(it));
    }
    it = next;
  }
}

bool Pool::wakeSweeperLocked() {
  if (lingering_.entries.empty() || !sweeperNapping_) return false;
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
  startSweeperOnce();
}

void Pool::Put(const std::string& key, Idle conn) {
  std::vector<Idle> closing;
  Deliver deliver;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    releaseLeaseLocked(key);
    noteHandBackLocked(key, Clock::now());
    deliver = placeLocked(key, conn, closing);
    wake = wakeSweeperLocked();
  }
  if (deliver) deliver(std::move(conn), std::string());
  afterPlacing(closing, wake);
}

void Pool::releaseLeaseLocked(const std::string& key) {
  auto found = leased_.find(key);
  if (found == leased_.end()) return;
  if (--found->second == 0) leased_.erase(found);
}

void Pool::noteHandBackLocked(const std::string& key, Clock::time_point now) {
  auto [it, fresh] = handBacks_.try_emplace(key);
  HandBacks& h = it->second;
  const auto sample = now - h.last;
  if (fresh || sample >= kQuietSpell)
    h.interval = Clock::duration::max();  // start timing afresh
  else if (h.interval == Clock::duration::max())
    h.interval = sample;
  else
    h.interval += (sample - h.interval) / 8;
  h.last = now;
}

void Pool::Lent(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++leased_[key];
}

void Pool::Closed(const std::string& key) {
  std::lock_guard lock(mutex_);
  releaseLeaseLocked(key);
}

Pool::Waiting Pool::Wait(const std::string& key, Deliver deliver, const void* loop) {
  std::lock_guard lock(mutex_);
  Waiting waiting{nextWaiter_++, false};
  auto& queue = waiters_[key];
  queue.push_back(Waiter{waiting.id, std::move(deliver), loop});
  auto& dialing = dialing_[key];
  if (dialing < queue.size()) {
    std::optional<Clock::duration> grace;
    if (leased_.contains(key)) {
      auto timed = handBacks_.find(key);
      grace = timed == handBacks_.end()
                  ? DialGrace(queue.size() - dialing, Clock::duration::max(), {})
                  : DialGrace(queue.size() - dialing, timed->second.interval,
                              Clock::now() - timed->second.last);
    }
    if (grace) {
      waiting.grace = *grace;
    } else {
      ++dialing;
      waiting.dial = true;
    }
  }
  if (dialing == 0) dialing_.erase(key);
  return waiting;
}

bool Pool::DialAfterGrace(const std::string& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto waiting = waiters_.find(key);
  if (waiting == waiters_.end()) return false;
  bool queued = false;
  for (auto& waiter : waiting->second) queued = queued || waiter.id == id;
  if (!queued) return false;
  auto& dialing = dialing_[key];
  if (dialing >= waiting->second.size()) return false;
  ++dialing;
  return true;
}

void Pool::DialDone(const std::string& key, std::optional<Idle> conn, const std::string& error) {
  std::vector<Idle> closing;
  Deliver deliver;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    auto found = dialing_.find(key);
    std::size_t left = 0;
    if (found != dialing_.end()) {
      if (found->second > 0) --found->second;
      left = found->second;
      if (left == 0) dialing_.erase(found);
    }
    if (conn) {
      deliver = placeLocked(key, *conn, closing);
      wake = wakeSweeperLocked();
    } else {
      auto waiting = waiters_.find(key);
      if (waiting != waiters_.end() && waiting->second.size() > left)
        deliver = popWaiterLocked(key, nullptr);
    }
  }
  if (deliver) deliver(conn ? *conn : Idle{}, conn ? std::string() : error);
  if (conn) afterPlacing(closing, wake);
}

bool Pool::CancelWait(const std::string& key, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto waiting = waiters_.find(key);
  if (waiting == waiters_.end()) return false;
  auto& queue = waiting->second;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (it->id != id) continue;
    queue.erase(it);
    if (queue.empty()) waiters_.erase(waiting);
    return true;
  }
  return false;
}

std::optional<Pool::Entry> Pool::retireWatchedLocked(std::uint64_t id) {
  for (Shelf* shelf : {&lingering_, &kept_})
    for (auto it = shelf->entries.begin(); it != shelf->entries.end(); ++it) {
      if (it->id != id) continue;
      std::string key = it->key;
      Idle conn = shelf->Remove(it);
      return Entry{std::move(conn), std::move(key), {}, id, 0};
    }
  return std::nullopt;
}

std::uint64_t Pool::watchLocked(const Idle& conn) {
  if (!conn.parked || !conn.parked->socket.is_open()) return 0;
  ParkedSocket& parked = *conn.parked;
  if (parked.watch != 0) return parked.watch;  // still on since a waiter gave it back
  parked.watch = nextEntry_++;
  // The handlers hold the parked socket weakly: it holds their operation,
  // and whoever leases or closes it ends the operation first.
  std::weak_ptr<ParkedSocket> weak = conn.parked;
  parked.socket.async_receive(
      asio::buffer(parked.sample), asio::socket_base::message_peek,
      [link = link_, weak, id = parked.watch](const boost::system::error_code& ec, std::size_t n) {
        // Cancelled: leased or closed meanwhile.
        if (ec == asio::error::operation_aborted) return;
        auto parked = weak.lock();
        if (!parked) return;
        parked->spoke = true;
        std::optional<Entry> retired;
        {
          std::lock_guard lock(link->mutex);
          if (!link->pool) return;
          std::lock_guard poolLock(link->pool->mutex_);
          retired = link->pool->retireWatchedLocked(id);
        }
        // Not idle any more: on its way to a waiter, who sees it spoke.
        if (!retired) return;
        if (!ec && n > 0) logIdleBytes(retired->key, std::string_view(parked->sample.data(), n));
        CloseIdle(std::move(retired->conn));
      });
  // Runs after anything the read's start queued (a peek that found bytes at
  // once completes through the loop's queue, not here). Posted to the loop's
  // own executor where it is one: the type-erased one costs an allocation
  // more per hand-back.
  auto settle = [weak, id = parked.watch] {
    if (auto parked = weak.lock(); parked && parked->watch == id) parked->settled = true;
  };
  auto ex = parked.socket.get_executor();
  if (auto* loop = ex.target<asio::io_context::executor_type>())
    asio::post(*loop, std::move(settle));
  else
    asio::post(ex, std::move(settle));
  return parked.watch;
}

Pool::Clock::duration Pool::Sweep(Clock::time_point now) {
  std::vector<Idle> closing;
  Clock::duration next = kRestTick;
  {
    std::lock_guard lock(mutex_);
    while (!kept_.entries.empty() && now - kept_.entries.front().since >= limits_.idleTimeout)
      closing.push_back(kept_.Remove(kept_.entries.begin()));
    expireLingeringLocked(now, closing, SIZE_MAX);
    std::erase_if(handBacks_, [&](const auto& entry) {
      return now - entry.second.last >= limits_.idleTimeout;
    });
    if (!lingering_.entries.empty()) next = lingerLocked();
    sweeperNapping_ = lingering_.entries.empty();
  }
  for (auto& conn : closing) CloseIdle(std::move(conn));
  return next;
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return kept_.entries.size() + lingering_.entries.size();
}

std::size_t Pool::IdleCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return kept_.Count(key) + lingering_.Count(key);
}

std::size_t Pool::Lingering(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return lingering_.Count(key);
}

std::size_t Pool::Dialing(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = dialing_.find(key);
  return found == dialing_.end() ? 0 : found->second;
}

std::size_t Pool::Leased(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = leased_.find(key);
  return found == leased_.end() ? 0 : found->second;
}

void Pool::startSweeperOnce() {
  {
    std::lock_guard lock(mutex_);
    if (sweeperStarted_) return;
    sweeperStarted_ = true;
  }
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
