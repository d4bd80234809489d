#include "platform/httpclient/upstream_conn.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair around
// awaitable operators as a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Task<bool> Conn::Fill(std::size_t limit, ErrorCode& ec, asio::steady_timer* deadline,
                      bool* timedOut) {
  using namespace asio::experimental::awaitable_operators;
  if (begin > 0 && end == buf.size()) {
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
  }
  if (end == buf.size()) {
    if (buf.size() >= limit) {
      ec = asio::error::no_buffer_space;
      co_return false;
    }
    buf.resize(std::min(limit, std::max(kReadChunk, buf.size() * 2)));
  }
  auto space = asio::buffer(buf.data() + end, buf.size() - end);
  std::size_t n = 0;
  if (deadline) {
    auto result = co_await (lease->Socket().async_read_some(space, kUseTuple) ||
                            deadline->async_wait(kUseTuple));
    if (result.index() == 1) {
      *timedOut = true;
      co_return false;
    }
    std::tie(ec, n) = std::get<0>(result);
  } else {
    std::tie(ec, n) = co_await lease->Socket().async_read_some(space, kUseTuple);
  }
  if (!ec && n == 0) ec = asio::error::eof;
  if (ec) co_return false;
  end += n;
  received += n;
  co_return true;
}

}  // namespace platform::httpclient
