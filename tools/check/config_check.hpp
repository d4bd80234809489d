// The configuration part of a check: every candidate file in the proxy's
// search order, the one it would read, and why a rejected one is rejected.
// Runs in the working directory being checked, on the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "pkg/config/config.hpp"
#include "tools/check/report.hpp"
#include "tools/check/shown_path.hpp"

namespace tools::check {

struct ConfigOutcome {
  std::shared_ptr<pkg::config::Config> config;  // loaded, or empty
  std::string file;                             // the file read, as shown; empty for none
  bool loaded = false;                          // read and accepted
};

// Loads the configuration exactly as the gate launcher does and reports on it.
ConfigOutcome CheckConfig(Report& report, const ShownPath& shown);

}  // namespace tools::check
