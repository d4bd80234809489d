#include "platform/httpserver/descriptors.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace platform::httpserver {

namespace {

constexpr long kMinReserve = 32;
constexpr long kMaxReserve = 16 * 1024;

// The kernel's ceiling for RLIMIT_NOFILE when the hard limit is unlimited.
rlim_t systemCeiling() {
  rlim_t ceiling = 1024 * 1024;
  if (FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    unsigned long value = 0;
    if (std::fscanf(f, "%lu", &value) == 1 && value > 0) ceiling = value;
    std::fclose(f);
  }
  return ceiling;
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t want = limit.rlim_max == RLIM_INFINITY ? systemCeiling() : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= want) return;
  limit.rlim_cur = want;
  // Failing leaves the limit as the shell set it: still a working server.
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

DescriptorReserve DescriptorReserve::Current() {
  rlimit limit{};
  long soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    soft = limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1L << 30
               ? 1L << 30
               : static_cast<long>(limit.rlim_cur);
  return DescriptorReserve(soft, std::clamp(soft / 4, kMinReserve, kMaxReserve));
}

DescriptorReserve::DescriptorReserve(long limit, long reserve)
    : limit_(limit), reserve_(std::min(reserve, limit)) {}

bool DescriptorReserve::Exhausted(int openFd) const {
  // F_DUPFD takes the lowest free number.
  int probe = ::fcntl(openFd, F_DUPFD_CLOEXEC, 0);
  if (probe < 0) return true;
  ::close(probe);
  return Intrudes(probe);
}

}  // namespace platform::httpserver
