// The forwarding engine over upstream connections in memory, with a failure
// injected at each upstream read, each upstream write and each write to the
// client in turn: what the client gets (the answer whole, a 502, an answer
// visibly cut short) and whether the upstream connection is reused.
#include "platform/revproxy/engine.hpp"

#include <gtest/gtest.h>

#include "tests/unit/upstream_fixture.hpp"

namespace platform::memtest {
namespace {

constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-Up: 1\r\n\r\n";
constexpr std::string_view kBody = "hello world";

// What the client would see, with one write that fails if asked.
class RecordingWriter final : public http::ResponseWriter {
 public:
  explicit RecordingWriter(int failWrite = 0) : failWrite_(failWrite) {}

  http::Header& HeaderMap() override { return header_; }
  Task<void> WriteHeader(int status, io::ErrorCode& ec) override {
    ec.clear();
    if (status >= 100 && status < 200 && status != 101) co_return;
    if (!status_) {
      status_ = status;
      sent_ = header_;
    }
  }
  Task<void> Write(std::span<const char> bytes, io::ErrorCode& ec) override {
    ec.clear();
    if (!status_) status_ = 200;
    if (++writes_ == failWrite_) {
      ec = boost::asio::error::broken_pipe;
      co_return;
    }
    body_.append(bytes.data(), bytes.size());
  }
  using http::ResponseWriter::Write;
  Task<void> Flush(io::ErrorCode& ec) override {
    ec.clear();
    co_return;
  }
  http::Header& TrailerMap() override { return trailer_; }
  void Abort() override { aborted_ = true; }
  std::optional<http::Takeover> TakeOver() override { return std::nullopt; }
  std::string_view Kind() const override { return "recording"; }
  bool WroteHeader() const override { return status_ != 0; }

  int status_ = 0;
  http::Header sent_;
  std::string body_;
  bool aborted_ = false;

 private:
  int failWrite_;
  int writes_ = 0;
  http::Header header_;
  http::Header trailer_;
};

class EngineServe : public UpstreamFixture {
 protected:
  void Reset() {
    upstreams_.clear();
    next_ = 0;
    freshAsked_.clear();
  }

  void Serve(RecordingWriter& w, http::Request& r) {
    revproxy::Engine engine(
        [](http::Request& out) {
          out.url.scheme = "http";
          out.url.host = "up.test";
        },
        &MakeClient());
    http::Cancellation cancel;
    r.cancel = &cancel;
    Drive(engine.Serve(w, r));
    r.cancel = nullptr;
  }
};

TEST_F(EngineServe, EachUpstreamReadFailingInTurn) {
  constexpr std::size_t kSlice = 8;
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    Reset();
    Upstream& pooled = AddUpstream(std::string(kHead) + std::string(kBody), true);
    pooled.wire.slice = kSlice;
    pooled.wire.failRead = failAt;
    AddUpstream(std::string(kHead) + std::string(kBody));
    http::Request r = MakeRequest();
    RecordingWriter w;
    Serve(w, r);
    const std::size_t before = (failAt - 1) * kSlice;
    if (!pooled.wire.failed || failAt == 1) {
      // Whole, on the pooled connection or (nothing read on it) a new one.
      EXPECT_EQ(w.status_, 200);
      EXPECT_EQ(w.body_, kBody);
      EXPECT_FALSE(w.aborted_);
      ASSERT_NE(w.sent_.Get("X-Up"), nullptr);
      EXPECT_EQ(freshAsked_.size(), failAt == 1 ? 2u : 1u);
      if (!pooled.wire.failed) break;
    } else if (before < kHead.size()) {
      EXPECT_EQ(w.status_, 502);
      EXPECT_EQ(w.body_, "");
      EXPECT_FALSE(w.aborted_);
    } else {
      // The head went to the client: the answer is cut short, visibly.
      EXPECT_EQ(w.status_, 200);
      EXPECT_TRUE(w.aborted_);
      EXPECT_EQ(kBody.substr(0, w.body_.size()), w.body_);
      EXPECT_LT(w.body_.size(), kBody.size());
    }
    EXPECT_NE(pooled.released, 1);
  }
}

TEST_F(EngineServe, EachUpstreamWriteFailingInTurn) {
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    Reset();
    Upstream& up = AddUpstream(std::string(kHead) + std::string(kBody));
    up.wire.failWrite = failAt;
    http::Request r = MakeRequest("PUT");
    StringBody body("abcdef");
    r.body = &body;
    r.contentLength = 6;
    RecordingWriter w;
    Serve(w, r);
    if (!up.wire.failed) {
      EXPECT_EQ(w.body_, kBody);
      EXPECT_EQ(up.released, 1);
      break;
    }
    if (failAt == 1) {
      // The head did not go: a 502, and no retry for a request with a body.
      EXPECT_EQ(w.status_, 502);
      EXPECT_EQ(freshAsked_.size(), 1u);
    } else {
      // The upstream answered without taking the body: relayed, not reused.
      EXPECT_EQ(w.status_, 200);
      EXPECT_EQ(w.body_, kBody);
      EXPECT_EQ(up.released, 0);
    }
  }
}

TEST_F(EngineServe, EachClientWriteFailingInTurn) {
  const std::string body(40000, 'b');  // more than one copy buffer's worth
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n" + body;
  for (int failAt = 1;; ++failAt) {
    SCOPED_TRACE(failAt);
    Reset();
    Upstream& up = AddUpstream(answer);
    http::Request r = MakeRequest();
    RecordingWriter w(failAt);
    Serve(w, r);
    if (w.body_.size() == body.size()) {
      EXPECT_FALSE(w.aborted_);
      EXPECT_EQ(up.released, 1);
      EXPECT_GT(failAt, 1);
      break;
    }
    // The client went away: the answer ends there. The upstream connection
    // is closed while part of its answer is unread (the first piece); once
    // the last piece is read, the connection went back before the write.
    EXPECT_TRUE(w.aborted_);
    if (failAt == 1) {
      EXPECT_NE(up.released, 1);
      EXPECT_TRUE(up.wire.closed);
    } else {
      EXPECT_EQ(up.released, 1);
    }
  }
}

}  // namespace
}  // namespace platform::memtest
