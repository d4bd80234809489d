// A gate without the launcher, for the end-to-end tests: gate_probe NAME PORT
// builds a gate server for NAME on PORT with ./certs/ssl.crt and
// ./certs/ssl.key, whose one route ("localhost", every path) answers with a
// text report of the request it received:
//   method GET / target /x?y / proto HTTP/2.0 / host localhost:8443
//   header NAME: VALUE (one line each) / body N / trailer NAME: VALUE
// Paths under /hold instead wait (up to 30 s) for the request to be
// cancelled and then log "gate_probe: request cancelled".
// It runs until SIGINT or SIGTERM (exit 0) or until serving fails (exit 1).
#include <signal.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/helper/helper.hpp"
#include "pkg/server/server.hpp"
#include "platform/http/handler.hpp"
#include "platform/log/log.hpp"
#include "platform/mux/router.hpp"

namespace {

using platform::http::ErrorCode;

class ReportHandler final : public platform::http::Handler {
 public:
  platform::task::Task<void> Serve(platform::http::ResponseWriter& w,
                                   platform::http::Request& r) override {
    if (r.url.path.starts_with("/hold")) {
      co_await hold(r);
      co_return;
    }
    std::int64_t bodyBytes = 0;
    if (r.body) {
      std::vector<char> buffer(16384);
      ErrorCode ec;
      while (std::size_t n = co_await r.body->Read(buffer, ec)) bodyBytes += std::int64_t(n);
    }
    std::string out;
    out += "method " + r.method + "\n";
    out += "target " + r.target + "\n";
    out += "proto HTTP/" + std::to_string(r.protoMajor) + "." + std::to_string(r.protoMinor) + "\n";
    out += "host " + r.host + "\n";
    for (const auto& f : r.header) out += "header " + f.name + ": " + f.value + "\n";
    out += "body " + std::to_string(bodyBytes) + "\n";
    for (const auto& f : r.trailer) out += "trailer " + f.name + ": " + f.value + "\n";
    w.HeaderMap().Set("Content-Type", "text/plain; charset=utf-8");
    w.HeaderMap().Set("Content-Length", std::to_string(out.size()));
    ErrorCode ec;
    co_await w.Write(std::string_view(out), ec);
  }

 private:
  static platform::task::Task<void> hold(platform::http::Request& r) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::seconds(30));
    auto watch = r.cancel->OnCancel([&timer] { timer.cancel(); });
    ErrorCode ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    watch.Reset();
    if (r.cancel->Cancelled()) platform::log::Print("gate_probe: request cancelled");
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  auto server = pkg::server::New(argc > 1 ? argv[1] : "probe", argc > 2 ? argv[2] : "8443", "",
                                 "./certs/ssl.crt", "./certs/ssl.key");
  server->Mux->NewRoute()
      .Host("localhost")
      .Subrouter()
      .NewRoute()
      .PathPrefix("/")
      .Handler(std::make_shared<ReportHandler>());
  server->StartServerTLS();
  pkg::helper::HandleQuitSignal();
  ::_exit(0);
}
