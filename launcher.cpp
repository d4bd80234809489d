// The gate launcher: configuration in, one running HTTPS gate per name out.
#include <memory>
#include <string>

#include "pkg/config/config.hpp"
#include "pkg/helper/helper.hpp"
#include "pkg/proxy/proxy.hpp"
#include "pkg/server/limits.hpp"
#include "pkg/server/server.hpp"
#include "platform/httpserver/tls_server.hpp"
#include "platform/mux/router.hpp"
#include "platform/task/executor.hpp"
#include "platform/yaml/store.hpp"
#include "types.hpp"

namespace {

// The one virtual host every gate serves.
constexpr const char* kVirtualHost = "localhost";
constexpr const char* kUpstream = "http://127.0.0.1:3000";

}  // namespace

void Start() {
  auto mainConfig = pkg::config::New("yaml", "config", "./config");
  // The opt-in limits, the same for every gate; without the keys there are
  // none. A value that means nothing ends the process before any gate starts.
  pkg::helper::Error invalid;
  const platform::httpserver::Limits limits = pkg::server::ReadLimits(
      [&](const std::string& key) { return mainConfig->Config->TextValue(key); }, invalid);
  pkg::helper::HandleError(invalid, "Start");
  for (const auto& name : mainConfig->GetGatesName()) {
    std::string port = mainConfig->Config->TextValue("main.gates." + name + ".port");
    auto server = pkg::server::New(name, port, "", "./certs/ssl.crt", "./certs/ssl.key");
    server->Mux->NewRoute()
        .Host(kVirtualHost)
        .Subrouter()
        .NewRoute()
        .PathPrefix("/")
        .Handler(pkg::proxy::New(kUpstream));
    server->HTTPserver->SetLimits(limits);
    // The gate's own task logs its start line and serves; the record goes
    // with it and the launcher keeps nothing.
    platform::task::Spawn(
        [](std::shared_ptr<pkg::server::Server> gate) -> platform::task::Task<void> {
          gate->StartServerTLS();
          co_return;
        }(server));
  }
}
