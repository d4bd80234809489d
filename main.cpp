// The entry module: the entry point, the gate launcher and the test backend.
#include <signal.h>
#include <unistd.h>

#include "pkg/helper/helper.hpp"
#include "platform/task/executor.hpp"
#include "types.hpp"

platform::task::Task<void> Test() {
  // Built by the foundation work: the test backend's pattern table and server.
  co_return;
}

void Start() {
  // The gate launcher arrives with the reverse proxy.
}

int main() {
  // A write to a connection whose peer has gone only fails with an error.
  ::signal(SIGPIPE, SIG_IGN);
  platform::task::Spawn(Test());
  platform::task::Go(Start);
  pkg::helper::HandleQuitSignal();
  // End at once: no destructor may race a live loop thread.
  ::_exit(0);
}
