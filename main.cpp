// The entry point: start the test backend and the gate launcher as two
// concurrent tasks, wait for a stop signal, end.
#include <signal.h>
#include <unistd.h>

#include "pkg/helper/helper.hpp"
#include "platform/httpserver/descriptors.hpp"
#include "platform/task/executor.hpp"
#include "types.hpp"

// An exception out of start-up (memory exhausted) ends the process through
// std::terminate, which is the right end for it.
int main() {  // NOLINT(bugprone-exception-escape)
  // A write to a connection whose peer has gone only fails with an error.
  ::signal(SIGPIPE, SIG_IGN);
  // The shell's soft descriptor limit is often far below what the system
  // allows this process; a server should not depend on it.
  platform::httpserver::RaiseDescriptorLimit();
  platform::task::Spawn(Test());
  platform::task::RunOnOwnThread(Start);
  pkg::helper::HandleQuitSignal();
  // End at once: no destructor may race a live loop thread.
  ::_exit(0);
}
