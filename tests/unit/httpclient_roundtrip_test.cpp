// The upstream client's round trip over connections in memory, with a
// failure injected at each read and each write of the exchange in turn: what
// the caller gets (an answer, a failure text, a retry on a new connection)
// and what becomes of the connection (handed back or not).
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/httpclient/client.hpp"
#include "tests/unit/gzip.hpp"
#include "tests/unit/upstream_fixture.hpp"

namespace platform::memtest {
namespace {

namespace asio = boost::asio;
using httpclient::Failure;

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n";
constexpr std::string_view kBody = "hello world";

struct Outcome {
  bool answered = false;
  int status = 0;
  std::string body;
  std::string bodyError;
  Failure failure;
};

class RoundTrip : public UpstreamFixture {
 protected:
  Outcome Run(http::Request& req, httpclient::ClientSettings settings = {}) {
    httpclient::Client& client = MakeClient(settings);
    Outcome out;
    http::Cancellation cancel;
    if (!req.cancel) req.cancel = &cancel;
    Drive([](httpclient::Client& client, http::Request& req, Outcome& out) -> Task<void> {
      auto answer = co_await client.RoundTrip(req, nullptr, out.failure);
      if (!answer) co_return;
      out.answered = true;
      out.status = answer->status;
      char part[4];
      io::ErrorCode ec;
      while (std::size_t n = co_await answer->body->Read(part, ec)) out.body.append(part, n);
      if (ec) out.bodyError = ec.message();
    }(client, req, out));
    if (req.cancel == &cancel) req.cancel = nullptr;
    return out;
  }
};

TEST_F(RoundTrip, EachReadFailingInTurn) {
  const std::string answer = std::string(kHead) + std::string(kBody);
  constexpr std::size_t kSlice = 8;
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    upstreams_.clear();
    next_ = 0;
    freshAsked_.clear();
    Upstream& pooled = AddUpstream(answer, /*reused=*/true);
    pooled.wire.slice = kSlice;
    pooled.wire.failRead = failAt;
    Upstream& fresh = AddUpstream(answer);
    http::Request req = MakeRequest();
    Outcome out = Run(req);
    if (!pooled.wire.failed) {
      // Past the last read: the exchange went whole and the connection back.
      EXPECT_TRUE(out.answered);
      EXPECT_EQ(out.body, kBody);
      EXPECT_EQ(pooled.released, 1);
      EXPECT_GT(failAt, 3);
      break;
    }
    EXPECT_TRUE(pooled.wire.closed);
    EXPECT_NE(pooled.released, 1) << "a failed connection must not be reused";
    const std::size_t before = (failAt - 1) * kSlice;  // bytes read before the failure
    if (failAt == 1) {
      // Nothing came on the pooled connection: the upstream may have closed
      // it as we took it, so the request goes again on a new one.
      EXPECT_EQ(freshAsked_, (std::vector<bool>{false, true}));
      EXPECT_TRUE(out.answered);
      EXPECT_EQ(out.body, kBody);
      EXPECT_EQ(fresh.released, 1);
    } else if (before < kHead.size()) {
      // Part of the answer came: no retry, the failure is the caller's 502.
      EXPECT_EQ(freshAsked_.size(), 1u);
      EXPECT_FALSE(out.answered);
      EXPECT_EQ(out.failure.text, "read: Connection reset by peer");
      EXPECT_FALSE(out.failure.requestBody);
    } else {
      // The head was in: the answer is relayed and its body ends in error.
      EXPECT_EQ(freshAsked_.size(), 1u);
      EXPECT_TRUE(out.answered);
      EXPECT_EQ(out.status, 200);
      EXPECT_FALSE(out.bodyError.empty());
      EXPECT_LT(out.body.size(), kBody.size());
      EXPECT_EQ(kBody.substr(0, out.body.size()), out.body);
    }
  }
}

TEST_F(RoundTrip, EachWriteFailingInTurn) {
  struct Case {
    const char* name;
    bool withBody;
    bool reused;
    int failWrite;
    bool answered;        // the answer reaches the caller
    const char* failure;  // else this text
    int released;         // what became of the first connection
    std::size_t connects;
  };
  const Case cases[] = {
      // A head that could not be written on a pooled connection: nothing of
      // the request is lost by trying a new one.
      {"get-head-reused", false, true, 1, true, "", -1, 2},
      {"get-head-dialed", false, false, 1, false, "write: Broken pipe", -1, 1},
      // A body may have gone in part: never sent twice.
      {"post-head-reused", true, true, 1, false, "write: Broken pipe", -1, 1},
      // The upstream stopped taking the body but answered: the answer is
      // relayed, and the connection, left mid-body, closed.
      {"post-body-answered", true, false, 2, true, "", 0, 1},
      {"post-none", true, false, 3, true, "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstreams_.clear();
    next_ = 0;
    freshAsked_.clear();
    Upstream& first = AddUpstream(std::string(kHead) + std::string(kBody), c.reused);
    first.wire.failWrite = c.failWrite;
    AddUpstream(std::string(kHead) + std::string(kBody));
    http::Request req = MakeRequest(c.withBody ? "POST" : "GET");
    StringBody body("abcdef");
    if (c.withBody) {
      req.body = &body;
      req.contentLength = 6;
    }
    Outcome out = Run(req);
    EXPECT_EQ(out.answered, c.answered);
    if (c.answered) {
      EXPECT_EQ(out.body, kBody);
      EXPECT_EQ(out.bodyError, "");
    }
    EXPECT_EQ(out.failure.text, c.failure);
    EXPECT_EQ(first.released, c.released);
    EXPECT_EQ(freshAsked_.size(), c.connects);
    if (c.failWrite == 3) {
      EXPECT_EQ(first.wire.output.substr(first.wire.output.size() - 6), "abcdef");
    }
  }
}

TEST_F(RoundTrip, ARequestBodyThatFailsIsTheClientsFault) {
  AddUpstream(std::string(kHead) + std::string(kBody));
  http::Request req = MakeRequest("POST");
  StringBody body("abcdef", /*failRead=*/1);
  req.body = &body;
  req.contentLength = 6;
  Outcome out = Run(req);
  EXPECT_FALSE(out.answered);
  EXPECT_TRUE(out.failure.requestBody);
  EXPECT_EQ(out.failure.text, "reading request body: Connection reset by peer");
  EXPECT_EQ(upstreams_[0].released, -1);
  EXPECT_TRUE(upstreams_[0].wire.closed);
}

// A cancellation reaches whoever waits at the time: the exchange waiting for
// the head, or the answer body being read. The two overlap the moment the
// head is in, and neither leaves an action behind.
TEST_F(RoundTrip, CancellationEndsTheStepUnderWay) {
  for (bool inBody : {false, true}) {
    SCOPED_TRACE(inBody);
    upstreams_.clear();
    next_ = 0;
    Upstream& up = AddUpstream(inBody ? "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\nabc" : "");
    up.wire.holdAtEnd = true;
    http::Request req = MakeRequest();
    http::Cancellation cancel;
    req.cancel = &cancel;
    asio::steady_timer later(ctx_, std::chrono::milliseconds(5));
    later.async_wait([&cancel](auto) { cancel.Cancel(); });
    Outcome out = Run(req);
    EXPECT_TRUE(up.wire.closed);
    EXPECT_EQ(up.released, -1);
    if (inBody) {
      EXPECT_TRUE(out.answered);
      EXPECT_EQ(out.body, "abc");
      EXPECT_EQ(out.bodyError, "request canceled");
    } else {
      EXPECT_FALSE(out.answered);
      EXPECT_EQ(out.failure.text, "request canceled");
    }
  }
}

// The client asked for gzip itself, so it inflates the answer: the whole
// text comes out even when the compressed body is in before the caller has
// read a fraction of what it inflates to, in every framing.
TEST_F(RoundTrip, AnInflatedAnswerComesOutWhole) {
  const std::string text = "one two three four five six seven eight nine ten";
  const std::string packed = Gzip(text);
  char size[16];
  std::snprintf(size, sizeof size, "%zx", packed.size());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n";
  struct Case {
    const char* name;
    std::string answer;
    int released;
  } cases[] = {
      {"length", head + "Content-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed,
       1},
      {"chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + packed + "\r\n0\r\n\r\n", 1},
      {"until close", head + "\r\n" + packed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    upstreams_.clear();
    next_ = 0;
    Upstream& up = AddUpstream(c.answer);
    http::Request req = MakeRequest();
    Outcome out = Run(req);
    EXPECT_TRUE(out.answered);
    EXPECT_EQ(out.body, text);
    EXPECT_EQ(out.bodyError, "");
    EXPECT_EQ(up.released, c.released);
  }
}

}  // namespace
}  // namespace platform::memtest
