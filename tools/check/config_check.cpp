/*
 * Loads the configuration once through the proxy's own module, then walks the candidate names
 * separately to explain the choice that was made. The two are joined by comparing each candidate's
 * path with the path the loader reports, so names and order here have to agree with the loader's
 * search. Directory problems end the check early, with loaded still false, and RunCheck then skips
 * the gates. A rejected file is reported with its position where the loader gives one.
 */
#include "tools/check/config_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <vector>

#include "pkg/config/search.hpp"
#include "platform/tls/key_pair.hpp"

namespace tools::check {

namespace {

// What the launcher passes to the configuration module.
constexpr const char* kConfigType = "yaml";
constexpr const char* kConfigName = "config";
constexpr const char* kConfigPath = "./config";

enum class Presence { kAbsent, kDirectory, kFile };

// stat follows symbolic links, so a dangling link counts as absent, as does any path that stat
// cannot reach. Whatever exists and is not a directory counts as a file, a FIFO or device
// included.
Presence presenceOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return Presence::kAbsent;
  return S_ISDIR(info.st_mode) ? Presence::kDirectory : Presence::kFile;
}

// The candidates the search tries, in its order: each accepted extension,
// then the bare name, which is tried because the format is set.
std::vector<std::string> candidateNames() {
  std::vector<std::string> names;
  for (std::string_view format : pkg::config::kFormats)
    names.push_back(std::string(kConfigName) + "." + std::string(format));
  names.push_back(kConfigName);
  return names;
}

// Why a chosen file could not be read: the loader only says that it could not.
std::string unreadableReason(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "cannot be opened: " + platform::tls::SystemReason(errno);
  struct stat info;
  // Kept when fstat fails or finds a regular file within the size limit. For the limit's text,
  // shifting right by 20 turns bytes into MiB: 1048576 gives 1.
  std::string reason = "cannot be read";
  if (::fstat(fd, &info) == 0) {
    if (!S_ISREG(info.st_mode))
      reason = "is not a regular file";
    else if (info.st_size > off_t(pkg::config::kMaxConfigBytes))
      reason = "is larger than " + std::to_string(pkg::config::kMaxConfigBytes >> 20) + " MiB";
  }
  ::close(fd);
  return reason;
}

// "line 3, column 5: why" becomes "FILE:3:5", "why"; other texts stay whole.
void reportRejection(Report& report, const std::string& file, const std::string& rejection) {
  static const std::regex position(R"(^line (\d+), column (\d+): (.*)$)");
  std::smatch m;
  const std::string consequence = " (the file is ignored whole: no gate starts)";
  if (std::regex_match(rejection, m, position)) {
    report.Fail(file + ":" + m[1].str() + ":" + m[2].str(), m[3].str() + consequence);
  } else {
    report.Fail(file, rejection + consequence);
  }
}

}  // namespace

ConfigOutcome CheckConfig(Report& report, const ShownPath& shown) {
  pkg::config::LoadReport loaded;
  ConfigOutcome outcome;
  // Loading comes first, as loaded.file and loaded.rejection steer the walk over the candidates
  // below.
  outcome.config = pkg::config::New(kConfigType, kConfigName, kConfigPath, loaded);

  const std::string dir = pkg::config::absoluteSearchDir(kConfigPath);
  const std::string shownDir = shown(kConfigPath);
  if (presenceOf(dir) != Presence::kDirectory) {
    report.Fail(shownDir, "no such directory: the proxy finds no configuration and starts no gate");
    return outcome;
  }
  // stat on the directory itself succeeds without search permission on it, so that permission
  // needs a test of its own.
  if (::access(dir.c_str(), X_OK) != 0) {
    // Every candidate then tests as absent, for the proxy too.
    report.Fail(shownDir, "cannot be searched (" + platform::tls::SystemReason(errno) +
                              "): the proxy finds no configuration and starts no gate");
    return outcome;
  }

  // Empty until the walk meets the file that was read; this tells the candidates before it from
  // those after it.
  std::string chosenShown;
  for (const std::string& name : candidateNames()) {
    const std::string path = dir + "/" + name;
    const std::string where = shownDir + "/" + name;
    Presence presence = presenceOf(path);
    // Compared as text, so dir has to be the same absolute form that the loader puts before the
    // name.
    if (path == loaded.file) {
      chosenShown = where;
      outcome.file = where;
      outcome.loaded = loaded.rejection.empty();
      std::string text = "the proxy reads this file";
      if (name != "config.yaml" && name != "config.yml") text += ", as YAML whatever its name";
      report.Note(where, text);
      if (!loaded.rejection.empty()) {
        // Only the loader's general "cannot be read" leads to a second look at the file; a more
        // precise rejection is passed on unchanged.
        std::string why =
            loaded.rejection == "cannot be read" ? unreadableReason(path) : loaded.rejection;
        reportRejection(report, where, why);
      }
    } else if (chosenShown.empty()) {
      report.Note(where, presence == Presence::kDirectory ? "a directory, passed over" : "absent");
    } else if (presence == Presence::kFile) {
      // Only an existing file gets this warning, since an operator might edit it and see no
      // effect. Absent names and directories after the chosen file go unmentioned.
      report.Warn(where, "not read: " + chosenShown + " comes first in the search");
    }
  }
  // A rejected file does not end up here as well: its path is in loaded.file, and its failure was
  // reported in the loop.
  if (loaded.file.empty()) report.Fail(shownDir, "no configuration file: the proxy starts no gate");
  return outcome;
}

}  // namespace tools::check
