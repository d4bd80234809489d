// Upstream connections in memory for the upstream client and the forwarding
// engine: a Client whose connections come from a list of scripted wires
// instead of the pool, the first of them taken as reused (so a failed
// exchange on it may be retried on the next one), with what became of each
// connection (handed back, closed) kept for the test to check.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/httpclient/client.hpp"
#include "tests/unit/memory_stream.hpp"

namespace platform::memtest {

struct Upstream {
  Wire wire;
  bool reused = false;
  int released = -1;  // -1: never handed back; 0: closed as not reusable; 1: reusable
};

// The request body as a client sends it, failing at one read if asked.
class StringBody final : public http::BodyReader {
 public:
  explicit StringBody(std::string data, int failRead = 0)
      : data_(std::move(data)), failRead_(failRead) {}
  Task<std::size_t> Read(std::span<char> into, io::ErrorCode& ec) override {
    ec.clear();
    if (++reads_ == failRead_) {
      ec = boost::asio::error::connection_reset;
      co_return 0;
    }
    std::size_t n = std::min(into.size(), data_.size() - pos_);
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  int failRead_;
  int reads_ = 0;
  std::size_t pos_ = 0;
};

class UpstreamFixture : public ::testing::Test {
 protected:
  // Connections handed out in order; a failure when none is left.
  Upstream& AddUpstream(std::string answer, bool reused = false) {
    Upstream& up = upstreams_.emplace_back();
    up.wire.input = std::move(answer);
    up.reused = reused;
    return up;
  }

  httpclient::Client& MakeClient(httpclient::ClientSettings settings = {}) {
    client_ = std::make_unique<httpclient::Client>(
        pool_, &env_, settings,
        [this](const std::string&, bool fresh, http::Cancellation*,
               std::string& error) -> Task<std::unique_ptr<httpclient::Lease>> {
          freshAsked_.push_back(fresh);
          if (next_ == upstreams_.size()) {
            error = "dial tcp up.test:80: connect: connection refused";
            co_return nullptr;
          }
          Upstream& up = upstreams_[next_++];
          co_return std::make_unique<httpclient::Lease>(
              std::make_unique<MemoryStream>(ctx_.get_executor(), up.wire), up.reused,
              [&up](bool reusable) { up.released = reusable ? 1 : 0; });
        });
    return *client_;
  }

  static http::Request MakeRequest(std::string method = "GET") {
    http::Request r;
    r.method = std::move(method);
    r.target = "/x";
    r.url.scheme = "http";
    r.url.host = "up.test";
    r.url.path = "/x";
    r.host = "up.test";
    r.remoteAddr = "192.0.2.7:5555";
    return r;
  }

  // Runs the task to its end on the test's loop, failing on an exception.
  void Drive(Task<void> task) {
    std::exception_ptr thrown;
    boost::asio::co_spawn(ctx_, std::move(task),
                          [&thrown](std::exception_ptr e) { thrown = std::move(e); });
    ctx_.run();
    ctx_.restart();
    if (thrown) std::rethrow_exception(thrown);
  }

  boost::asio::io_context ctx_;
  httpclient::Pool pool_{httpclient::Pool::Limits{}};
  httpclient::ProxyEnv env_;
  std::deque<Upstream> upstreams_;
  std::size_t next_ = 0;
  std::vector<bool> freshAsked_;
  std::unique_ptr<httpclient::Client> client_;
};

}  // namespace platform::memtest
