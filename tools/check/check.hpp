// One whole check of the current working directory, in the order the proxy
// meets things: the configuration, its gates, the certificate and key.
#pragma once

#include "tools/check/report.hpp"
#include "tools/check/shown_path.hpp"

namespace tools::check {

// Fills report; report.Failed() tells whether a gate would not start.
void RunCheck(Report& report, const ShownPath& shown);

}  // namespace tools::check
