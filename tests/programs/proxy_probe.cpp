// The forwarding engine without TLS or the launcher, for the end-to-end
// tests: proxy_probe PORT TARGET serves plain HTTP/1.x on 127.0.0.1:PORT and
// hands every request to a proxy handler aimed at TARGET (for instance
// http://127.0.0.1:41234). It runs until SIGINT or SIGTERM (exit 0), or
// exits 1 when it cannot listen.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "pkg/helper/helper.hpp"
#include "pkg/proxy/proxy.hpp"
#include "platform/httpserver/listener.hpp"
#include "platform/log/log.hpp"
#include "platform/task/executor.hpp"

int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape): a test program
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 3) platform::log::Fatal("usage: proxy_probe PORT TARGET");
  auto handler = pkg::proxy::New(argv[2]);
  platform::task::Spawn(
      [](std::string address,
         std::shared_ptr<pkg::proxy::ReverseProxy> h) -> platform::task::Task<void> {
        std::string err = co_await platform::httpserver::ListenAndServe(address, *h);
        platform::log::Fatal("proxy_probe: " + err);
      }(std::string("127.0.0.1:") + argv[1], handler));
  pkg::helper::HandleQuitSignal();
  ::_exit(0);
}
