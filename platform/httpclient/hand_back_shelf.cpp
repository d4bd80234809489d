#include "platform/httpclient/hand_back_shelf.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "platform/httpclient/lease.hpp"
#include "platform/io/draining_receive.hpp"
#include "platform/memory/loop_allocator.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// More than a loop mostly hands back in a shelf's life; beyond it they go to
// the pool.
constexpr std::size_t kShelvedAtMost = 64;
// How long a connection stays on the shelf at most: under load the next
// request comes within a few batches of the hand-back, and a connection
// still there after this goes to the pool's watch.
constexpr Pool::Clock::duration kShelfLife = std::chrono::milliseconds(1);

struct Entry {
  Pool* pool;
  std::string key;
  tcp::socket socket;
  bool v6;
  std::shared_ptr<ParkedSocket> shell;
  Pool::Clock::time_point since;
};

// Hand-backs taken again from the shelf, per pool and host, for the pool's
// timing.
struct Retaken {
  Pool* pool;
  std::string key;
  std::size_t count;
};

struct Shelf;
thread_local Shelf* current = nullptr;
thread_local std::size_t waitingHere = 0;

// The shelf, while it holds anything. The handler posted when the first
// connection is shelved owns it and looks at it when the handlers queued
// before it have run: what has been there kShelfLife goes to the pool, and
// so does everything when the loop neither shelved nor took one since the
// last look (it is not that busy, and the pool's watch is the one to wait
// with). Else the handler is posted again, behind the next batch: a busy
// loop runs it once per batch, and a loop that runs out of work spins one
// empty poll for it at most. A loop destroyed with the handler still queued
// destroys the shelf with it, closing what it holds, before the loop's
// sockets go.
struct Shelf {
  const void* loop = nullptr;
  std::vector<Entry> held;  // oldest first
  std::vector<Retaken> retaken;
  bool busy = false;  // shelved or taken one since the last look
  ~Shelf() {
    if (current == this) current = nullptr;
  }
};

thread_local std::unique_ptr<Shelf> spare;  // emptied, for the next time

void noteRetaken(Shelf& shelf, Pool& pool, const std::string& key) {
  for (auto& r : shelf.retaken)
    if (r.pool == &pool && r.key == key) {
      ++r.count;
      return;
    }
  shelf.retaken.push_back(Retaken{&pool, key, 1});
}

void postLook(std::unique_ptr<Shelf> shelf, const asio::io_context::executor_type& loop);

void look(std::unique_ptr<Shelf> shelf, const asio::io_context::executor_type& loop) {
  for (auto& r : shelf->retaken) r.pool->Retaken(r.key, shelf->loop, r.count);
  shelf->retaken.clear();
  auto& held = shelf->held;
  const auto now = Pool::Clock::now();
  auto aged = held.begin();
  if (!std::exchange(shelf->busy, false))
    aged = held.end();
  else
    while (aged != held.end() && now - aged->since >= kShelfLife) ++aged;
  for (auto e = held.begin(); e != aged; ++e)
    e->pool->Put(e->key, Park(e->socket, e->v6, std::move(e->shell)));
  held.erase(held.begin(), aged);
  if (!held.empty()) return postLook(std::move(shelf), loop);
  if (current == shelf.get()) current = nullptr;
  spare = std::move(shelf);
}

void postLook(std::unique_ptr<Shelf> shelf, const asio::io_context::executor_type& loop) {
  asio::post(loop, memory::OnLoopMemory([shelf = std::move(shelf), loop]() mutable {
               look(std::move(shelf), loop);
             }));
}

// Closes a shelved connection the upstream spoke on; it was leased.
void retire(Entry& entry, const void* loop) {
  CloseIdle(entry.socket);
  entry.pool->Closed(entry.key, loop);
}

}  // namespace

bool ShelveHandBack(Pool& pool, std::string& key, tcp::socket& socket, bool v6,
                    std::shared_ptr<ParkedSocket>& shell) {
  if (waitingHere > 0) return false;
  const void* loop = LoopOf(socket.get_executor());
  if (current == nullptr) {
    auto* own = socket.get_executor().target<asio::io_context::executor_type>();
    if (own == nullptr) return false;
    std::unique_ptr<Shelf> shelf = spare ? std::move(spare) : std::make_unique<Shelf>();
    shelf->loop = loop;
    current = shelf.get();
    postLook(std::move(shelf), *own);
  }
  if (current->loop != loop || current->held.size() >= kShelvedAtMost) return false;
  current->busy = true;
  current->held.push_back(
      Entry{&pool, std::move(key), std::move(socket), v6, std::move(shell), Pool::Clock::now()});
  return true;
}

std::optional<Shelved> TakeShelved(Pool& pool, const std::string& key, const void* loop) {
  Shelf* shelf = current;
  if (shelf == nullptr || shelf->loop != loop) return std::nullopt;
  auto& held = shelf->held;
  while (true) {
    // The latest, as its socket is the likeliest still in the caches.
    auto chosen = std::find_if(held.rbegin(), held.rend(),
                               [&](const Entry& e) { return e.pool == &pool && e.key == key; });
    if (chosen == held.rend()) return std::nullopt;
    Entry entry = std::move(*chosen);
    held.erase(std::next(chosen).base());
    noteRetaken(*shelf, pool, key);
    shelf->busy = true;
    // Bytes an upstream sent after its answer would be read as this
    // request's. When the reactor knows the socket drained, the answer's
    // last read emptied it and no event has come since: nothing had
    // arrived when the loop last looked, by that read or by a poll, which
    // is as much as the pool's watch knows of a connection. Else it is
    // checked as an idle one is.
    if (io::KnownDrained(entry.socket) || IdleQuiet(entry.socket.native_handle(), key))
      return Shelved{std::move(entry.socket), entry.v6, std::move(entry.shell)};
    retire(entry, loop);
  }
}

WaitingOnLoop::WaitingOnLoop() {
  ++waitingHere;
}

WaitingOnLoop::~WaitingOnLoop() {
  // Destroyed elsewhere only when a loop is torn down with the request.
  if (waitingHere > 0) --waitingHere;
}

}  // namespace platform::httpclient
