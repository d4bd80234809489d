// The request router of a gate: an ordered list of routes, each a list of
// conditions (a literal host, a path prefix, a sub-router) and a handler.
// Before matching, a request whose decoded path is not clean is redirected
// with 301 to the clean path; a request no route takes gets the fixed 404.
//
// Owned by its gate's Server record. The tree is built on one thread before
// serving starts and only read afterwards, so Serve runs concurrently on any
// number of loop threads without a lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/handler.hpp"

namespace platform::mux {

class Router;

// One condition of a route. A sub-router holds when one of its routes does.
struct Condition {
  enum class Kind { kHost, kPathPrefix, kSubrouter };
  Kind kind;
  std::string text;             // host template or path prefix
  Router* subrouter = nullptr;  // owned by the route that made it
};

class Route {
 public:
  Route();
  ~Route();
  Route(const Route&) = delete;
  Route& operator=(const Route&) = delete;

  // Adds a literal host condition. Without a colon in the template the
  // request host is compared up to its first colon (its port is ignored);
  // with one, whole. A template with variables is recorded as an error.
  Route& Host(std::string_view hostTemplate);

  // Makes a router whose routes start with a copy of this route's conditions,
  // and adds it as one more condition of this route. Owned by this route.
  Router& Subrouter();

  // Adds a condition that the decoded path begins with prefix. A template
  // with variables is recorded as an error.
  Route& PathPrefix(std::string_view prefix);

  // Sets the handler; ignored when the route recorded an error.
  Route& Handler(std::shared_ptr<platform::http::Handler> handler);

  // The text of the first building error, empty when none.
  const std::string& Error() const { return error_; }

  // The handler that serves req: this route's own, or that of the innermost
  // matching route of a sub-router. Null when a condition does not hold.
  platform::http::Handler* Match(const platform::http::Request& req) const;

 private:
  friend class Router;
  bool holds(const platform::http::Request& req, platform::http::Handler*& handler) const;

  std::vector<Condition> conditions_;
  std::vector<std::unique_ptr<Router>> subrouters_;
  std::shared_ptr<platform::http::Handler> handler_;
  std::string error_;
};

class Router : public platform::http::Handler {
 public:
  Router() = default;
  ~Router() override;

  // A new route, last in the list, with the conditions this router inherited
  // from the route it was made from.
  Route& NewRoute();

  platform::task::Task<void> Serve(platform::http::ResponseWriter& w,
                                   platform::http::Request& r) override;

  // The handler of the first matching route, or null.
  platform::http::Handler* Match(const platform::http::Request& req) const;

 private:
  friend class Route;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<Condition> inherited_;
};

}  // namespace platform::mux
