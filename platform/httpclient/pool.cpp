#include "platform/httpclient/pool.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/io/tcp_stream.hpp"
#include "platform/task/executor.hpp"

namespace platform::httpclient {

void CloseIdle(Pool::Idle conn) {
  if (conn.fd < 0) return;
  if (conn.parked && conn.parked->is_open()) {
    struct linger reset = {1, 0};
    ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    boost::system::error_code ec;
    conn.parked->close(ec);
    return;
  }
  // An idle connection has nothing in flight, so it may end with a reset
  // instead of a FIN. That keeps its port out of TIME_WAIT: with only two
  // idle connections kept per host, a busy proxy closes about one connection
  // per request, and a port range filling with TIME_WAIT makes every later
  // connect slow.
  struct linger reset = {1, 0};
  ::setsockopt(conn.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(conn.fd);
}

namespace {

// The wait for a handed-back connection. Under a busy loop a lease lasts
// milliseconds (mostly the time the loop takes to come round to its answer),
// so a wait much shorter than that expires just before the hand-backs, the
// request dials, the dials load the loop further and leases last longer
// still: a storm of dials. A wait of 10 ms outlasts the leases of a busy
// loop; when connections come back less often than that, dialing is the
// better bet, and a request never waits more than this on top of its dial.
constexpr Pool::Clock::duration kGrace = std::chrono::milliseconds(10);
// While nothing has been timed yet (the first hand-backs, or after a quiet
// spell), only the answers already on their way are waited for.
constexpr Pool::Clock::duration kUntimedGrace = std::chrono::microseconds(200);
constexpr Pool::Clock::duration kQuietSpell = std::chrono::seconds(1);
// A queue that hand-backs at their recent pace would take far longer than
// the grace to reach is served by a dial at once.
constexpr Pool::Clock::duration kHopelessWait = 10 * kGrace;

}  // namespace

std::optional<Pool::Clock::duration> DialGrace(std::size_t ahead, Pool::Clock::duration interval,
                                               Pool::Clock::duration sinceLast) {
  if (interval == Pool::Clock::duration::max() || sinceLast >= kQuietSpell) return kUntimedGrace;
  if (interval > kGrace) return std::nullopt;
  const auto turns = static_cast<Pool::Clock::rep>(std::min<std::size_t>(ahead, 1u << 20));
  if (interval * turns > kHopelessWait) return std::nullopt;
  return kGrace;
}

Pool::Pool(Limits limits) : limits_(limits), sweeperLink_(std::make_shared<SweeperLink>()) {
  sweeperLink_->pool = this;
}

Pool::~Pool() {
  {
    std::lock_guard link(sweeperLink_->mutex);
    sweeperLink_->pool = nullptr;
  }
  for (auto& entry : lru_) CloseIdle(entry.conn);
}

Pool& Pool::Process() {
  // Leaked on purpose: loop threads may use it until the process ends.
  static Pool* pool = new Pool(Limits{});
  return *pool;
}

void Pool::removeLocked(EntryList::iterator it) {
  auto found = byKey_.find(it->key);
  if (found != byKey_.end()) {
    std::erase(found->second, it);
    if (found->second.empty()) byKey_.erase(found);
  }
  lru_.erase(it);
}

std::optional<Pool::Idle> Pool::Take(const std::string& key, const void* loop) {
  std::vector<Idle> dead;
  std::optional<Idle> taken;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    while (true) {
      auto found = byKey_.find(key);
      if (found == byKey_.end()) break;
      // The most recent one, or the most recent one parked on loop.
      auto it = found->second.back();
      for (auto candidate = found->second.rbegin(); loop && candidate != found->second.rend();
           ++candidate)
        if ((*candidate)->conn.loop == loop) {
          it = *candidate;
          break;
        }
      const Idle conn = it->conn;
      const auto since = it->since;
      removeLocked(it);
      if (now - since >= limits_.idleTimeout || io::SocketPeerClosed(conn.fd)) {
        dead.push_back(conn);
        continue;
      }
      taken = conn;
      ++leased_[key];
      break;
    }
  }
  for (auto conn : dead) CloseIdle(conn);
  return taken;
}

Pool::Deliver Pool::popWaiterLocked(const std::string& key, const void* loop) {
  auto waiting = waiters_.find(key);
  if (waiting == waiters_.end()) return {};
  auto& queue = waiting->second;
  // Only the head of the queue is searched: a waiter on another loop that
  // stays passed over still gets its grace's dial.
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

Pool::Deliver Pool::placeLocked(const std::string& key, Idle conn, std::optional<Idle>& surplus) {
  Deliver deliver = popWaiterLocked(key, conn.loop);
  if (deliver) {
    ++leased_[key];
    return deliver;
  }
  auto& list = byKey_[key];
  if (list.size() >= limits_.maxIdlePerHost) {
    surplus = conn;
  } else {
    lru_.push_back(Entry{conn, key, Clock::now()});
    list.push_back(std::prev(lru_.end()));
    if (lru_.size() > limits_.maxIdle) {
      surplus = lru_.front().conn;
      removeLocked(lru_.begin());
    }
  }
  auto found = byKey_.find(key);
  if (found != byKey_.end() && found->second.empty()) byKey_.erase(found);
  return {};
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

void Pool::Put(const std::string& key, Idle conn) {
  std::optional<Idle> surplus;
  Deliver deliver;
  {
    std::lock_guard lock(mutex_);
    releaseLeaseLocked(key);
    noteHandBackLocked(key, Clock::now());
    deliver = placeLocked(key, conn, surplus);
  }
  if (deliver) {
    deliver(conn, std::string());
    return;
  }
  if (surplus) CloseIdle(*surplus);
  startSweeperOnce();
}

void Pool::releaseLeaseLocked(const std::string& key) {
  auto found = leased_.find(key);
  if (found == leased_.end()) return;
  if (--found->second == 0) leased_.erase(found);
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
  Deliver failed;
  {
    std::lock_guard lock(mutex_);
    auto found = dialing_.find(key);
    std::size_t left = 0;
    if (found != dialing_.end()) {
      if (found->second > 0) --found->second;
      left = found->second;
      if (left == 0) dialing_.erase(found);
    }
    if (!conn) {
      auto waiting = waiters_.find(key);
      if (waiting != waiters_.end() && waiting->second.size() > left)
        failed = popWaiterLocked(key, nullptr);
    }
  }
  if (conn) {
    std::optional<Idle> surplus;
    Deliver deliver;
    {
      std::lock_guard lock(mutex_);
      deliver = placeLocked(key, *conn, surplus);
    }
    if (deliver) {
      deliver(*conn, std::string());
      return;
    }
    if (surplus) CloseIdle(*surplus);
    startSweeperOnce();
    return;
  }
  if (failed) failed(Idle{}, error);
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

void Pool::Sweep(Clock::time_point now) {
  std::vector<Idle> expired;
  {
    std::lock_guard lock(mutex_);
    while (!lru_.empty() && now - lru_.front().since >= limits_.idleTimeout) {
      expired.push_back(lru_.front().conn);
      removeLocked(lru_.begin());
    }
    std::erase_if(handBacks_, [&](const auto& entry) {
      return now - entry.second.last >= limits_.idleTimeout;
    });
  }
  for (auto conn : expired) CloseIdle(conn);
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lock(mutex_);
  return lru_.size();
}

std::size_t Pool::IdleCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = byKey_.find(key);
  return found == byKey_.end() ? 0 : found->second.size();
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
  namespace asio = boost::asio;
  // One timer task for the whole pool; a second's lateness in closing an
  // idle connection is of no consequence.
  task::Spawn([](std::shared_ptr<SweeperLink> link) -> task::Task<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
      timer.expires_after(std::chrono::seconds(1));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(link->mutex);
      if (!link->pool) co_return;
      link->pool->Sweep(Clock::now());
    }
  }(sweeperLink_));
}

}  // namespace platform::httpclient
