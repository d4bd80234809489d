// The certificate part of a check: the key pair loaded as every gate loads
// it, with the proxy's exact error text when that fails; otherwise what the
// certificate says (subject, names, key, validity) and the warnings an
// operator needs before clients see them. Runs on the caller's thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "tools/check/report.hpp"
#include "tools/check/shown_path.hpp"

namespace tools::check {

// A certificate's validity against a moment: what to warn about, if anything
// (not yet valid, expired, expiring within 30 days). Pure.
std::string ValidityWarning(std::time_t notBefore, std::time_t notAfter, std::time_t now);

void CheckCertificate(Report& report, const ShownPath& shown);

}  // namespace tools::check
