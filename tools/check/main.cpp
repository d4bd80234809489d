// tlsgate-check: tells what tlsgate would do when started in a working
// directory, and whether every gate would start (exit status 0) or not (1).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/tls/key_pair.hpp"
#include "tools/check/check.hpp"
#include "tools/check/options.hpp"
#include "tools/version/version.hpp"

int main(int argc, char** argv) {
  using tools::check::Options;
  Options options = tools::check::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  switch (options.action) {
    case Options::Action::kHelp:
      std::cout << tools::check::kUsage;
      return 0;
    case Options::Action::kVersion:
      std::cout << "tlsgate-check " << tools::kVersion << '\n';
      return 0;
    case Options::Action::kUsage:
      std::cerr << "tlsgate-check: " << options.problem << '\n' << tools::check::kUsage;
      return 2;
    case Options::Action::kCheck:
      break;
  }
  if (!options.directory.empty() && ::chdir(options.directory.c_str()) != 0) {
    std::cout << options.directory << ": error: " << platform::tls::SystemReason(errno) << '\n';
    return 1;
  }
  tools::check::Report report;
  tools::check::RunCheck(report, tools::check::ShownPath(options.directory));
  report.Print(std::cout);
  std::cout << (report.Failed() ? "tlsgate would not start every gate\n"
                                : "tlsgate would start every gate\n");
  std::cout.flush();
  // The listener's loop threads run on; end without destructors under them.
  ::_exit(report.Failed() ? 1 : 0);
}
