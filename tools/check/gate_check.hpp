// The gate part of a check: the gates the launcher would start, each port as
// the listener resolves it, and what would end the proxy: a port the
// listener refuses, two gates on one port, a port already taken here.
// Listens on each usable port for a moment (through the proxy's own
// listener); runs on the caller's thread.
#pragma once

#include "pkg/config/config.hpp"
#include "tools/check/report.hpp"
#include "tools/check/shown_path.hpp"

namespace tools::check {

// The port of the test backend, which every gate forwards to.
inline constexpr unsigned short kBackendPort = 3000;

// Reports on the gates of config; file is where they are declared, as shown.
void CheckGates(Report& report, const pkg::config::Config& config, const std::string& file);

}  // namespace tools::check
