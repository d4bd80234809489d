#include "pkg/helper/helper.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/log.hpp"

namespace pkg::helper {

void HandleError(const Error& err, std::string_view title) {
  if (!err) return;
  std::string message(title);
  message += "=>";
  message += *err;
  platform::log::Fatal(message);
}

// Every other thread of the process is started with SIGINT and SIGTERM
// blocked (platform::task), so the entry thread is the only one they can
// reach. Blocking them here is the registration: from now on they no longer
// end the process, and the kernel keeps at most one pending arrival of each,
// which is the one-slot queue; sigwaitinfo takes it.
void HandleQuitSignal() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  while (sigwaitinfo(&quit, nullptr) < 0 && errno == EINTR) {
  }
}

void SlicesContainsDo(const std::vector<std::string>& collection, std::string_view contains,
                      const TextCallback& f) {
  for (const auto& element : collection)
    if (element.find(contains) != std::string::npos) f(element);
}

}  // namespace pkg::helper
