#include "pkg/helper/helper.hpp"

#include <fcntl.h>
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

namespace {

// The stop-signal queue: a non-blocking self-pipe. The handler offers one
// byte per arrival and drops it when the pipe is full, so delivery never
// waits; the waiter takes the first byte and returns.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(quitPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void HandleQuitSignal() {
  if (::pipe2(quitPipe, O_CLOEXEC) != 0) return;
  ::fcntl(quitPipe[1], F_SETFL, O_NONBLOCK);

  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  char byte;
  while (::read(quitPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

void SlicesContainsDo(const std::vector<std::string>& collection, std::string_view contains,
                      const TextCallback& f) {
  for (const auto& element : collection)
    if (element.find(contains) != std::string::npos) f(element);
}

}  // namespace pkg::helper
