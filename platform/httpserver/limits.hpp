// The opt-in limits of a gate's connections. Every one is off by default (a
// zero): a connection may then stay in its handshake, in a request head or
// idle for as long as the client keeps it open, and a gate accepts as many
// connections as descriptors allow. Set once before serving starts and only
// read afterwards.
#pragma once

#include <chrono>
#include <cstddef>

namespace platform::httpserver {

struct Limits {
  // From the accepted connection to the end of its TLS handshake.
  std::chrono::milliseconds handshakeTimeout{0};
  // From the first byte of an HTTP/1.x request to the end of its head.
  std::chrono::milliseconds headerTimeout{0};
  // How long a connection may wait for its next request: HTTP/1.x until the
  // first byte of one, HTTP/2 while no stream is open (then GOAWAY NO_ERROR).
  std::chrono::milliseconds idleTimeout{0};
  // Client connections open at once on the gate; beyond it accepting waits.
  std::size_t maxConnections = 0;
};

}  // namespace platform::httpserver
