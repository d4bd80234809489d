/*
 * Routes each request by its target path as sent. Serve first answers an unclean path with a
 * redirect, then looks for the longest matching pattern, and sends the 404 itself when there is
 * none. A matched handler writes through a wrapper that fills in a missing Content-Type from the
 * first body bytes. Patterns must be registered before serving starts, because Handle re-sorts the
 * table that match reads without a lock.
 */
#include "platform/servemux/servemux.hpp"

#include <algorithm>

#include "platform/url/url.hpp"

namespace platform::servemux {

namespace {

using io::ErrorCode;
using task::Task;

// Sets the sniffed Content-Type on the first body write when the handler set
// none, as a server does for handlers that only write bytes.
class SniffingWriter final : public http::ResponseWriter {
 public:
  explicit SniffingWriter(http::ResponseWriter& inner) : inner_(inner) {}
  http::Header& HeaderMap() override { return inner_.HeaderMap(); }
  Task<void> WriteHeader(int status, ErrorCode& ec) override {
    // Interim statuses leave the final header still to come, so 103 keeps sniffing possible, while
    // 200 or 101 ends it.
    if (status < 100 || status > 199 || status == 101) done_ = true;
    return inner_.WriteHeader(status, ec);
  }
  Task<void> Write(std::span<const char> bytes, ErrorCode& ec) override {
    // An empty write says nothing about the type, so sniffing waits for the first real bytes.
    if (!done_ && !bytes.empty()) {
      done_ = true;
      // The field is set before the bytes are passed on, since a header cannot change once it is
      // sent.
      if (!inner_.WroteHeader() && !inner_.HeaderMap().Has("Content-Type"))
        inner_.HeaderMap().Set("Content-Type",
                               SniffContentType(std::string_view(bytes.data(), bytes.size())));
    }
    return inner_.Write(bytes, ec);
  }
  using http::ResponseWriter::Write;
  Task<void> Flush(ErrorCode& ec) override {
    // A flush counts as sending the header, so later writes are not sniffed.
    done_ = true;
    return inner_.Flush(ec);
  }
  http::Header& TrailerMap() override { return inner_.TrailerMap(); }
  void Abort() override { inner_.Abort(); }
  std::optional<http::Takeover> TakeOver() override { return inner_.TakeOver(); }
  std::string_view Kind() const override { return inner_.Kind(); }
  bool WroteHeader() const override { return inner_.WroteHeader(); }

 private:
  http::ResponseWriter& inner_;
  // True once the Content-Type is settled or too late to set; writes then pass straight through.
  bool done_ = false;
};

// Bytes outside ASCII become %XX. In a path, so does the backslash: browsers
// read a Location of "/\\host/" as "//host/", which would send the client to
// another site.
void appendEscapedNonAscii(std::string& out, std::string_view text, bool isPath) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // A '%' is copied unchanged, so escapes already in the text are not escaped twice.
    if (u >= 0x80 || (isPath && c == '\\')) {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: 0xC3 becomes "%C3".
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

void ServeMux::Handle(std::string pattern, std::shared_ptr<http::Handler> handler) {
  entries_.push_back(Entry{std::move(pattern), std::move(handler)});
  // The stable sort keeps registration order among equal lengths, so of two identical patterns the
  // one registered first is used.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return a.pattern.size() > b.pattern.size();
  });
}

void ServeMux::HandleFunc(std::string pattern, HandlerFunc::Fn fn) {
  Handle(std::move(pattern), std::make_shared<HandlerFunc>(std::move(fn)));
}

// The table keeps ownership of the handler returned; null means that no pattern matched.
http::Handler* ServeMux::match(std::string_view path) const {
  for (const auto& e : entries_) {
    std::string_view p = e.pattern;
    // back() needs at least one character, so an empty pattern is passed over and never matches.
    if (p.empty()) continue;
    // "/img/" takes "/img/" and "/img/a" but not "/img", while "/img" takes only itself. The first
    // hit is the longest because of the sort order.
    if (p.back() == '/' ? path.substr(0, p.size()) == p : path == p) return e.handler.get();
  }
  return nullptr;
}

// The result is a view into r.target and must not outlive it. A target without a path, such as
// "*", gives an empty view.
std::string_view SentPath(const http::Request& r) {
  std::string_view target = r.target;
  // The query is cut off first, so a '/' or "://" inside it cannot be mistaken for the start of
  // the path.
  if (std::size_t q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.empty() && target.front() == '/') return target;
  // Absolute form: the path starts after "scheme://authority".
  std::size_t scheme = target.find("://");
  if (scheme == std::string_view::npos) return {};
  std::size_t slash = target.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : target.substr(slash);
}

std::optional<std::string> CleanRedirect(const http::Request& r) {
  std::string_view sent = SentPath(r);
  std::string clean = url::CleanPath(sent);
  if (clean == sent) return std::nullopt;
  std::string location;
  appendEscapedNonAscii(location, clean, true);
  if (!r.url.rawQuery.empty()) {
    location.push_back('?');
    // Backslashes stay as they are here, since a browser cannot read the query as a host.
    appendEscapedNonAscii(location, r.url.rawQuery, false);
  }
  return location;
}

std::string RedirectBody(std::string_view location) {
  std::string body = "<a href=\"";
  for (char c : location) {
    // The location echoes the request's path and query inside an attribute, so characters that
    // could end the attribute or open a tag become entities.
    switch (c) {
      case '&':
        body += "&amp;";
        break;
      case '<':
        body += "&lt;";
        break;
      case '>':
        body += "&gt;";
        break;
      case '"':
        body += "&#34;";
        break;
      case '\'':
        body += "&#39;";
        break;
      default:
        body.push_back(c);
    }
  }
  body += "\">Moved Permanently</a>.\n\n";
  return body;
}

std::string_view SniffContentType(std::string_view firstBytes) {
  // Only the first 512 bytes count. Tab, LF, FF, CR and ESC pass as text, as do bytes from 0x80
  // up, so UTF-8 is not taken for binary; empty input is text too.
  for (char c : firstBytes.substr(0, 512)) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1A) || (u >= 0x1C && u <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

Task<void> ServeMux::Serve(http::ResponseWriter& w, http::Request& r) {
  ErrorCode ec;
  std::string_view path = SentPath(r);
  // CONNECT names a host and port rather than a path, so it is never redirected; its empty path is
  // matched as "/" below.
  if (r.method != "CONNECT") {
    if (auto location = CleanRedirect(r)) {
      w.HeaderMap().Set("Location", *location);
      // HEAD gets the same Content-Type as GET, but only GET gets the body.
      if (r.method == "GET" || r.method == "HEAD")
        w.HeaderMap().Set("Content-Type", "text/html; charset=utf-8");
      co_await w.WriteHeader(301, ec);
      if (r.method == "GET") {
        std::string body = RedirectBody(*location);
        co_await w.Write(std::string_view(body), ec);
      }
      co_return;
    }
  }
  http::Handler* handler = match(path.empty() ? std::string_view("/") : path);
  if (!handler) {
    w.HeaderMap().Set("Content-Type", "text/plain; charset=utf-8");
    w.HeaderMap().Set("X-Content-Type-Options", "nosniff");
    co_await w.WriteHeader(404, ec);
    co_await w.Write(std::string_view("404 page not found\n"), ec);
    co_return;
  }
  // The wrapper lives in this coroutine's frame, so a handler must not use it after its own Serve
  // has finished.
  SniffingWriter sniffing(w);
  co_await handler->Serve(sniffing, r);
}

}  // namespace platform::servemux
