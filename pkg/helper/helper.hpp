// The routines every module shares: the fatal-error report, the wait for a
// stop signal, and a filtered walk over a list of texts. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/helper/types.hpp"

namespace pkg::helper {

// Returns at once when err is absent; otherwise logs title + "=>" + the
// error's text and ends the process with exit status 1. Safe from any task.
void HandleError(const Error& err, std::string_view title);

// Blocks until SIGINT or SIGTERM arrives. Registers for both on entry (not
// before), keeps at most one pending arrival, and never withdraws the
// registration. Called once, by the entry thread; every thread the executor
// starts has both signals blocked, so they reach only this one.
void HandleQuitSignal();

// Calls f with every element of collection that holds contains as a
// substring (byte-wise, case-sensitive), in list order, on the caller's thread.
void SlicesContainsDo(const std::vector<std::string>& collection, std::string_view contains,
                      const TextCallback& f);

}  // namespace pkg::helper
