#include "platform/mux/router.hpp"

#include "platform/url/url.hpp"

namespace platform::mux {

namespace {

using platform::http::Request;

// Route variables are not supported: a template that declares one would
// silently match the literal braces instead.
bool hasVariable(std::string_view tmpl) {
  return tmpl.find_first_of("{}") != std::string_view::npos;
}

bool conditionHolds(const Condition& c, const Request& req) {
  switch (c.kind) {
    case Condition::Kind::kHost: {
      std::string_view host = req.host;
      // A template without a port matches the host whatever port the
      // client named.
      if (c.text.find(':') == std::string::npos) host = host.substr(0, host.find(':'));
      return host == c.text;
    }
    case Condition::Kind::kPathPrefix:
      return std::string_view(req.url.path).starts_with(c.text);
    case Condition::Kind::kSubrouter:
      return true;  // decided by Route::Match, which needs the handler too
  }
  return false;
}

task::Task<void> notFound(http::ResponseWriter& w) {
  auto& header = w.HeaderMap();
  header.Del("Content-Length");
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("X-Content-Type-Options", "nosniff");
  http::ErrorCode ec;
  co_await w.WriteHeader(404, ec);
  if (ec) co_return;
  co_await w.Write(std::string_view("404 page not found\n"), ec);
}

}  // namespace

Route::Route() = default;
Route::~Route() = default;
Router::~Router() = default;

Route& Route::Host(std::string_view hostTemplate) {
  if (hasVariable(hostTemplate)) {
    if (error_.empty()) error_ = "mux: unsupported host template " + std::string(hostTemplate);
    return *this;
  }
  conditions_.push_back(Condition{Condition::Kind::kHost, std::string(hostTemplate)});
  return *this;
}

Route& Route::PathPrefix(std::string_view prefix) {
  if (hasVariable(prefix)) {
    if (error_.empty()) error_ = "mux: unsupported path template " + std::string(prefix);
    return *this;
  }
  conditions_.push_back(Condition{Condition::Kind::kPathPrefix, std::string(prefix)});
  return *this;
}

Router& Route::Subrouter() {
  auto sub = std::make_unique<Router>();
  sub->inherited_ = conditions_;
  Router& ref = *sub;
  subrouters_.push_back(std::move(sub));
  conditions_.push_back(Condition{Condition::Kind::kSubrouter, {}, &ref});
  return ref;
}

Route& Route::Handler(std::shared_ptr<platform::http::Handler> handler) {
  if (error_.empty()) handler_ = std::move(handler);
  return *this;
}

bool Route::holds(const Request& req, platform::http::Handler*& handler) const {
  if (!error_.empty()) return false;
  platform::http::Handler* inner = nullptr;
  for (const auto& c : conditions_) {
    if (c.kind == Condition::Kind::kSubrouter) {
      inner = c.subrouter->Match(req);
      if (!inner) return false;
    } else if (!conditionHolds(c, req)) {
      return false;
    }
  }
  // The innermost matching route serves the request.
  handler = inner ? inner : handler_.get();
  return true;
}

platform::http::Handler* Route::Match(const Request& req) const {
  platform::http::Handler* handler = nullptr;
  holds(req, handler);
  return handler;
}

Route& Router::NewRoute() {
  auto route = std::make_unique<Route>();
  route->conditions_ = inherited_;
  routes_.push_back(std::move(route));
  return *routes_.back();
}

platform::http::Handler* Router::Match(const Request& req) const {
  // The first route whose conditions hold ends the search, even one without
  // a handler (the answer is then 404).
  for (const auto& route : routes_) {
    platform::http::Handler* handler = nullptr;
    if (route->holds(req, handler)) return handler;
  }
  return nullptr;
}

namespace {

task::Task<void> redirectClean(http::ResponseWriter& w, const http::Request& r) {
  url::URL target = r.url;
  target.path = url::CleanPath(r.url.path);
  w.HeaderMap().Set("Location", target.Reference());
  http::ErrorCode ec;
  co_await w.WriteHeader(301, ec);
}

}  // namespace

// Not a coroutine itself: the chosen handler's task is handed back to the
// caller to await, so routing costs no frame of its own per request.
task::Task<void> Router::Serve(http::ResponseWriter& w, http::Request& r) {
  // Clean before any host check, on the decoded path: "/a%2F..%2Fb" is
  // "/a/../b" here and redirects to "/b".
  if (!url::IsCleanPath(r.url.path)) return redirectClean(w, r);
  if (auto* handler = Match(r)) return handler->Serve(w, r);
  return notFound(w);
}

}  // namespace platform::mux
