/*
 * Turns the arguments into an Options value in one pass from left to right. A wrong argument ends
 * the pass at once with a usage problem, even after a help or version option; otherwise the last
 * action and the last directory given win.
 */
#include "tools/check/options.hpp"

namespace tools::check {

const char kUsage[] =
    "usage: tlsgate-check [-C DIR]\n"
    "Explains what tlsgate would do when started in DIR (default: the current\n"
    "directory): which configuration file it reads, the gates and their ports,\n"
    "the certificate and key. Exit status 0 when every gate would start, 1 if not,\n"
    "2 for a wrong command line.\n"
    "  -C DIR, --directory=DIR  check DIR instead of the current directory\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version\n";

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  // Returns a copy of options, so a caller can leave with the problem in one statement.
  auto usage = [&](std::string problem) {
    options.action = Options::Action::kUsage;
    options.problem = std::move(problem);
    return options;
  };
  // Tells an empty directory that was given, as in "--directory=", from none at all, which means
  // the current directory.
  bool directoryGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      options.action = Options::Action::kHelp;
    } else if (arg == "-V" || arg == "--version") {
      options.action = Options::Action::kVersion;
    } else if (arg == "-C" || arg == "--directory") {
      if (i + 1 == args.size()) return usage(arg + " needs a directory");
      // Takes the next argument whatever it looks like: "-C -h" checks a directory named "-h".
      options.directory = args[++i];
      directoryGiven = true;
    } else if (arg.rfind("--directory=", 0) == 0) {
      // 12 is the length of "--directory=", so "--directory=/etc" leaves "/etc".
      options.directory = arg.substr(12);
      directoryGiven = true;
    } else if (arg.size() > 2 && arg.rfind("-C", 0) == 0) {
      // The exact "-C" was handled above, so at least one character follows: "-C/etc" leaves
      // "/etc".
      options.directory = arg.substr(2);
      directoryGiven = true;
    } else {
      return usage("unknown argument \"" + arg + "\"");
    }
  }
  if (directoryGiven && options.directory.empty()) return usage("-C needs a directory");
  return options;
}

}  // namespace tools::check
