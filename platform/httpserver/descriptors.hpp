// The process's descriptor budget. A gate's accept loop leaves the top of the
// descriptor range to the upstream side: a client connection that could only
// get one of the last descriptors would starve the upstream dials of the
// clients already being served, so accepting pauses instead until some come
// back. Read on any thread; the limit is set once at start.
#pragma once

namespace platform::httpserver {

// Raises the soft RLIMIT_NOFILE to the hard limit (or as far as the system
// allows when the hard limit is unlimited). Call once, before any thread or
// descriptor of the server exists.
void RaiseDescriptorLimit();

// The descriptor numbers at or above Floor() are kept for others than client
// connections.
class DescriptorReserve {
 public:
  // Of the current soft limit: a quarter of it, between 32 and 16,384.
  static DescriptorReserve Current();
  DescriptorReserve(long limit, long reserve);

  long Limit() const { return limit_; }
  long Reserve() const { return reserve_; }
  long Floor() const { return limit_ - reserve_; }

  // A newly accepted descriptor had the lowest free number, so one at or
  // above the floor says every number below it is taken.
  bool Intrudes(int fd) const { return fd >= Floor(); }
  // Whether the lowest free descriptor is at or above the floor. Asks by
  // duplicating openFd (any open descriptor), given back at once.
  bool Exhausted(int openFd) const;
  // Worth asking before each accept: the last accepted number was this close
  // to the floor.
  bool Near(int lastFd) const { return lastFd >= Floor() - Floor() / 4; }

 private:
  long limit_;
  long reserve_;
};

}  // namespace platform::httpserver
