#include "tools/check/check.hpp"

#include "tools/check/cert_check.hpp"
#include "tools/check/config_check.hpp"
#include "tools/check/gate_check.hpp"

namespace tools::check {

void RunCheck(Report& report, const ShownPath& shown) {
  ConfigOutcome outcome = CheckConfig(report, shown);
  // Without an accepted file the configuration part has said why no gate
  // starts.
  if (outcome.loaded) CheckGates(report, *outcome.config, outcome.file);
  CheckCertificate(report, shown);
}

}  // namespace tools::check
