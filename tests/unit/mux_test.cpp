#include "platform/mux/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

using platform::http::ErrorCode;
using platform::http::Header;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::task::Task;

namespace {

// Records what a handler answered, as the client would see it.
class FakeWriter : public ResponseWriter {
 public:
  Header& HeaderMap() override { return header_; }
  Task<void> WriteHeader(int status, ErrorCode&) override {
    if (status_ == 0) {
      status_ = status;
      sent_ = header_;
    }
    co_return;
  }
  Task<void> Write(std::span<const char> bytes, ErrorCode& ec) override {
    if (status_ == 0) co_await WriteHeader(200, ec);
    body_.append(bytes.data(), bytes.size());
  }
  Task<void> Flush(ErrorCode&) override { co_return; }
  Header& TrailerMap() override { return trailer_; }
  void Abort() override {}
  std::optional<platform::http::Takeover> TakeOver() override { return std::nullopt; }
  std::string_view Kind() const override { return "fake"; }
  bool WroteHeader() const override { return status_ != 0; }

  int status_ = 0;
  Header header_, sent_, trailer_;
  std::string body_;
};

class RecordingHandler : public platform::http::Handler {
 public:
  Task<void> Serve(ResponseWriter& w, Request& r) override {
    ++calls;
    lastPath = r.url.path;
    ErrorCode ec;
    co_await w.Write(std::string_view("proxied"), ec);
  }
  int calls = 0;
  std::string lastPath;
};

// The gate's one route, built as the launcher builds it.
struct Gate {
  Gate() {
    router.NewRoute().Host("localhost").Subrouter().NewRoute().PathPrefix("/").Handler(proxy);
  }
  platform::mux::Router router;
  std::shared_ptr<RecordingHandler> proxy = std::make_shared<RecordingHandler>();
};

// A request as the server layer delivers it: the host is the absolute-form
// target's host, else the Host header.
Request requestFor(std::string method, std::string target, std::optional<std::string> hostHeader) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto u = platform::url::ParseRequestTarget(r.target, r.method == "CONNECT");
  EXPECT_TRUE(u) << r.target;
  if (u) r.url = *u;
  if (hostHeader) r.header.Add("Host", *hostHeader);
  if (!r.url.scheme.empty()) {
    r.host = r.url.host;
  } else if (hostHeader) {
    r.host = *hostHeader;
  }
  return r;
}

FakeWriter serve(platform::http::Handler& h, Request& r) {
  FakeWriter w;
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, h.Serve(w, r), boost::asio::detached);
  loop.run();
  return w;
}

TEST(Router, RedirectsUncleanPathsBeforeLookingAtTheHost) {
  struct Case {
    std::string method, target;
    std::optional<std::string> host;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/a//b?x=1", "localhost", "/a/b?x=1"},
      {"GET", "/a/./b/", "localhost", "/a/b/"},
      {"GET", "/a/%2E%2E/b", "localhost", "/b"},
      {"GET", "/a%2F..%2Fb", "localhost", "/b"},
      {"GET", "/a//b?", "localhost", "/a/b?"},
      {"GET", "/a//b??x", "localhost", "/a/b??x"},
      // The cleaned path is escaped afresh; the client's escapes are not reused.
      {"GET", "/x//caf%c3%a9%3F", "localhost", "/x/caf%C3%A9%3F"},
      {"GET", "/x//a%5Cb", "localhost", "/x/a%5Cb"},
      // A raw backslash is escaped too: browsers read a Location "/\host" as "//host".
      {"GET", "/\\evil.example//", "localhost", "/%5Cevil.example/"},
      // A leading "//" in origin form is a path: the client stays on this host.
      {"GET", "//evil.example/..", "localhost", "/"},
      {"HEAD", "/a/..", "localhost", "/"},
      {"POST", "/a/../b", "localhost", "/b"},
      // Another host, or none, is redirected all the same.
      {"GET", "/a//b", "other.example", "/a/b"},
      {"GET", "/a//b", std::nullopt, "/a/b"},
      {"GET", "http://localhost//a", "other.example", "http://localhost/a"},
      {"GET", "http://localhost", "localhost", "http://localhost/"},
      {"GET", "HTTPS://elsewhere:1/./x?q", "localhost", "https://elsewhere:1/x?q"},
      {"CONNECT", "localhost:443", "localhost:443", "//localhost:443/"},
      {"OPTIONS", "*", "localhost", "/%2A"},
  };
  for (const auto& c : cases) {
    Gate gate;
    Request r = requestFor(c.method, c.target, c.host);
    FakeWriter w = serve(gate.router, r);
    EXPECT_EQ(w.status_, 301) << c.method << " " << c.target;
    ASSERT_TRUE(w.sent_.Get("Location")) << c.target;
    EXPECT_EQ(*w.sent_.Get("Location"), c.location) << c.target;
    EXPECT_EQ(w.sent_.size(), 1u) << c.target;
    EXPECT_EQ(w.body_, "") << c.target;
    EXPECT_EQ(gate.proxy->calls, 0) << c.target;
  }
}

TEST(Router, MatchesTheLiteralHostIgnoringThePort) {
  struct Case {
    std::string method, target;
    std::optional<std::string> host;
    bool reaches;
  };
  const Case cases[] = {
      {"GET", "/", "localhost", true},
      {"DELETE", "/any/clean/path?q=1&r", "localhost", true},
      {"GET", "/x?", "localhost", true},
      {"GET", "/a/b/", "localhost:8443", true},
      {"GET", "/", "localhost:", true},
      {"GET", "/", "localhost:anything:else", true},
      {"GET", "http://localhost/x", "other.example", true},
      {"GET", "http://localhost:8443/x", std::nullopt, true},
      {"GET", "/", "LOCALHOST", false},
      {"GET", "/", "Localhost:8443", false},
      {"GET", "/", "localhost.", false},
      {"GET", "/", "www.localhost", false},
      {"GET", "/", "localhost.example", false},
      {"GET", "/", "xlocalhost", false},
      {"GET", "/", " localhost", false},
      {"GET", "/", "", false},
      {"GET", "/", std::nullopt, false},
      {"GET", "/", "other.example", false},
      {"GET", "http://other.example/x", "localhost", false},
      {"GET", "/", "[::1]:8443", false},
  };
  for (const auto& c : cases) {
    Gate gate;
    Request r = requestFor(c.method, c.target, c.host);
    FakeWriter w = serve(gate.router, r);
    std::string what = c.method + " " + c.target + " host=" + c.host.value_or("(none)");
    if (c.reaches) {
      EXPECT_EQ(gate.proxy->calls, 1) << what;
      EXPECT_EQ(w.status_, 200) << what;
      EXPECT_EQ(w.body_, "proxied") << what;
      continue;
    }
    EXPECT_EQ(gate.proxy->calls, 0) << what;
    EXPECT_EQ(w.status_, 404) << what;
    EXPECT_EQ(w.body_, "404 page not found\n") << what;
  }
}

TEST(Router, NotFoundReplacesWhatWasAlreadySet) {
  Gate gate;
  Request r = requestFor("GET", "/", "other.example");
  FakeWriter w;
  w.header_.Add("Content-Length", "123");
  w.header_.Add("Content-Type", "application/json");
  w.header_.Add("X-Kept", "1");
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, gate.router.Serve(w, r), boost::asio::detached);
  loop.run();
  EXPECT_EQ(w.status_, 404);
  EXPECT_FALSE(w.sent_.Has("Content-Length"));
  EXPECT_EQ(w.sent_.Values("Content-Type"),
            std::vector<std::string_view>{"text/plain; charset=utf-8"});
  EXPECT_EQ(*w.sent_.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(*w.sent_.Get("X-Kept"), "1");
}

TEST(Router, TriesRoutesInOrderAndServesTheInnermostMatch) {
  auto first = std::make_shared<RecordingHandler>();
  auto api = std::make_shared<RecordingHandler>();
  auto second = std::make_shared<RecordingHandler>();
  platform::mux::Router router;
  auto& sub = router.NewRoute().Host("localhost").Subrouter();
  sub.NewRoute().PathPrefix("/api/").Handler(api);
  sub.NewRoute().PathPrefix("/").Handler(first);
  router.NewRoute().Host("localhost").Handler(second);  // shadowed
  router.NewRoute().Host("example.test:8443").Handler(second);

  const std::tuple<std::string, std::string, RecordingHandler*> cases[] = {
      {"/api/x", "localhost:1", api.get()},
      {"/apix", "localhost", first.get()},
      {"/", "example.test:8443", second.get()},
      {"/", "example.test", nullptr},  // a template with a port compares it
      {"/", "example.test:443", nullptr},
  };
  for (const auto& [target, host, want] : cases) {
    Request r = requestFor("GET", target, host);
    for (auto* h : {first.get(), api.get(), second.get()}) h->calls = 0;
    FakeWriter w = serve(router, r);
    for (auto* h : {first.get(), api.get(), second.get()})
      EXPECT_EQ(h->calls, h == want ? 1 : 0) << target << " " << host;
    EXPECT_EQ(w.status_, want ? 200 : 404) << target << " " << host;
  }
}

TEST(Router, SubrouterRoutesKeepTheParentsHostCondition) {
  // Matched directly, the inner route still refuses another host.
  platform::mux::Router router;
  auto handler = std::make_shared<RecordingHandler>();
  auto& inner = router.NewRoute().Host("localhost").Subrouter().NewRoute().PathPrefix("/");
  inner.Handler(handler);
  Request other = requestFor("GET", "/", "other.example");
  Request mine = requestFor("GET", "/", "localhost");
  EXPECT_EQ(inner.Match(other), nullptr);
  EXPECT_EQ(inner.Match(mine), handler.get());
}

TEST(Router, RoutesWithTemplateErrorsNeverMatch) {
  platform::mux::Router router;
  auto refused = std::make_shared<RecordingHandler>();
  auto fallback = std::make_shared<RecordingHandler>();
  auto& bad = router.NewRoute().Host("{sub}.localhost").Handler(refused);
  EXPECT_FALSE(bad.Error().empty());
  auto& badPath = router.NewRoute().PathPrefix("/{id}").Handler(refused);
  EXPECT_FALSE(badPath.Error().empty());
  // A route that matches but has no handler ends the search with 404.
  router.NewRoute().Host("localhost");
  router.NewRoute().Handler(fallback);

  Request braces = requestFor("GET", "/", "{sub}.localhost");
  EXPECT_EQ(serve(router, braces).status_, 200);
  EXPECT_EQ(fallback->calls, 1);
  Request local = requestFor("GET", "/", "localhost");
  EXPECT_EQ(serve(router, local).status_, 404);
  EXPECT_EQ(fallback->calls, 1);
  EXPECT_EQ(refused->calls, 0);
}

}  // namespace
