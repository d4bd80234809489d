// The test backend's path-pattern table: patterns ending in "/" match every
// path below them, others match one path exactly, the longest match wins.
// Before matching, a request whose path is not in clean form (CONNECT aside)
// is redirected with 301 to the clean form. Built once before serving and
// only read afterwards, so Serve runs concurrently on any loop thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::servemux {

// A handler made of a function.
class HandlerFunc final : public http::Handler {
 public:
  using Fn = std::function<task::Task<void>(http::ResponseWriter&, http::Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  task::Task<void> Serve(http::ResponseWriter& w, http::Request& r) override { return fn_(w, r); }

 private:
  Fn fn_;
};

class ServeMux final : public http::Handler {
 public:
  void Handle(std::string pattern, std::shared_ptr<http::Handler> handler);
  void HandleFunc(std::string pattern, HandlerFunc::Fn fn);
  task::Task<void> Serve(http::ResponseWriter& w, http::Request& r) override;

 private:
  struct Entry {
    std::string pattern;
    std::shared_ptr<http::Handler> handler;
  };
  http::Handler* match(std::string_view path) const;
  std::vector<Entry> entries_;  // longest pattern first
};

// The path of the request target as sent, percent escapes untouched.
std::string_view SentPath(const http::Request& r);

// The Location of the clean-path redirect ("?" and the query added when the
// query is not empty, bytes outside ASCII percent-escaped), or nullopt when
// the path is clean.
std::optional<std::string> CleanRedirect(const http::Request& r);

// The GET body of a redirect to location.
std::string RedirectBody(std::string_view location);

// The Content-Type that sniffing the first body bytes gives: plain UTF-8
// text unless they hold binary control bytes.
std::string_view SniffContentType(std::string_view firstBytes);

}  // namespace platform::servemux
