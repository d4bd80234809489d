// The command line of tlsgate-check. Pure.
#pragma once

#include <string>
#include <vector>

namespace tools::check {

struct Options {
  enum class Action { kCheck, kHelp, kVersion, kUsage } action = Action::kCheck;
  std::string directory;  // from -C; empty for the current directory
  std::string problem;    // why the command line is wrong (Action::kUsage)
};

// Reads argv[1..]: "-C DIR" (or "-CDIR", "--directory=DIR"), "--help"/"-h",
// "--version"/"-V". Anything else is a usage error.
Options ParseOptions(const std::vector<std::string>& args);

extern const char kUsage[];

}  // namespace tools::check
