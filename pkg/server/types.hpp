// The server module's records: one Server per gate, created by New at
// start-up and kept by its gate's tasks until the process ends. Fields are
// set before StartServerTLS and only read afterwards.
#pragma once

#include <memory>
#include <string>

namespace platform::yaml {
class Store;
}
namespace platform::mux {
class Router;
}
namespace platform::httpserver {
class Server;
}

namespace pkg::server {

// The two PEM files a gate serves with; relative paths are taken against the
// working directory when serving starts.
struct TLS {
  std::string Cert;
  std::string Key;
};

// A reference to the configuration store. Nothing sets or reads it.
struct Config {
  std::shared_ptr<platform::yaml::Store> Config;
};

struct Server {
  std::string Name;
  std::string Port;  // as configured; neither parsed nor checked here
  std::string IP;    // empty: all local interfaces
  struct TLS TLS;
  std::shared_ptr<platform::mux::Router> Mux;  // routes are added by the caller before starting
  std::shared_ptr<platform::httpserver::Server> HTTPserver;
  std::shared_ptr<struct Config> Config;  // always absent

  // Logs the start line, then starts the serving task and returns. Serving
  // ends only with an error, which ends the process through HandleError.
  void StartServerTLS();
};

}  // namespace pkg::server
