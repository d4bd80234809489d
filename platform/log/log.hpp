// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n", written whole in one write(2) under a mutex,
// so lines of concurrent tasks never interleave. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Writes one line; the line feed is added only when the message lacks one.
void Print(std::string_view message);

// Writes one line, then ends the process with exit status 1 at once, whether
// or not the write succeeded.
[[noreturn]] void Fatal(std::string_view message);

// The line's prefix for a given Unix time, in local time: "YYYY/MM/DD HH:MM:SS ".
std::string Prefix(long long unixSeconds);

}  // namespace platform::log
