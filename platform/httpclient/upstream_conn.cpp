#include "platform/httpclient/upstream_conn.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair around
// awaitable operators as a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/memory/loop_allocator.hpp"
#include "platform/memory/shelf_sweep.hpp"
#include "platform/memory/thread_spares.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

// Enough for the exchanges a busy loop has in flight (a few hundred HTTP/2
// streams), each reading its answer into a block; a loop gone quiet keeps
// kQuietBlocks.
constexpr std::size_t kSpareBlocks = 256;
constexpr std::size_t kQuietBlocks = 16;

struct BlockTag;
using SpareBlocks = memory::ThreadSpares<http1::InputBuffer, kSpareBlocks, BlockTag>;

std::size_t trimSpareBlocks() noexcept {
  return SpareBlocks::Trim(kQuietBlocks) * http1::InputBuffer::kInitialSize;
}

[[maybe_unused]] const bool spareBlocksSwept = (memory::AddSweepTrim(trimSpareBlocks), true);

}  // namespace

UpstreamConn::UpstreamConn() {
  SpareBlocks::Take(buf);
}

UpstreamConn::~UpstreamConn() {
  // Only an unused block of the usual size: a grown one was for a rare head.
  if (!buf.Empty() || buf.Capacity() != http1::InputBuffer::kInitialSize) return;
  SpareBlocks::Give(buf);
}

Task<bool> UpstreamConn::Fill(std::size_t limit, ErrorCode& ec, asio::steady_timer* deadline,
                              bool* timedOut) {
  using namespace asio::experimental::awaitable_operators;
  std::span<char> space = buf.Space(limit);
  if (space.empty()) {
    ec = asio::error::no_buffer_space;
    co_return false;
  }
  io::Stream& stream = lease->Stream();
  std::size_t n = 0;
  if (deadline) {
    auto result =
        co_await (stream.ReadSome(space, ec) ||
                  deadline->async_wait(memory::OnLoopMemory(asio::as_tuple(asio::use_awaitable))));
    if (result.index() == 1) {
      *timedOut = true;
      co_return false;
    }
    n = std::get<0>(result);
  } else if (io::TcpStream* tcp = lease->Tcp()) {
    // Read in this frame: ReadSome's own would cost one more per answer.
    n = tcp->ReadNow(space, ec);
    if (ec == asio::error::would_block) n = co_await tcp->AsyncRead(space, ec);
  } else {
    n = co_await stream.ReadSome(space, ec);
  }
  if (!ec && n == 0) ec = asio::error::eof;
  if (ec) co_return false;
  buf.Commit(n);
  received += n;
  co_return true;
}

}  // namespace platform::httpclient
