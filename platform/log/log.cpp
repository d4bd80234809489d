/*
 * Formats each line before taking the lock, so the mutex covers just the writing to standard
 * error.
 */
#include "platform/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace platform::log {
namespace {

std::mutex& lineMutex() {
  // Created on first use, so logging also works during static initialisation.
  static std::mutex m;
  return m;
}

void writeAll(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Other failures drop the rest of the line without telling the caller.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string Prefix(long long unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  localtime_r(&t, &local);
  // A four-digit year gives 20 characters plus the terminator, which fits.
  char out[32];
  std::size_t n = std::strftime(out, sizeof out, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(out, n);
}

void Print(std::string_view message) {
  std::string line = Prefix(static_cast<long long>(std::time(nullptr)));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  std::lock_guard lock(lineMutex());
  writeAll(line);
}

// _exit skips atexit handlers and static destructors, so threads still running never meet
// destroyed globals.
void Fatal(std::string_view message) {
  Print(message);
  ::_exit(1);
}

}  // namespace platform::log
