/*
 * Turns a configured search path into an absolute directory, picks the first matching file there,
 * derives its format and reads its bytes. Variables are expanded before the path is made absolute,
 * because a value may itself supply the leading slash; only then are the segments reduced.
 * Failures surface as an empty string or false, with no reason attached, and no state is kept
 * between calls.
 */
#include "pkg/config/search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace pkg::config {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

std::string workingDirectory() {
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) return {};
  return buffer;
}

bool existsAndNotDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

std::string expandEnv(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size();) {
    if (path[i] != '$' || i + 1 == path.size()) {
      out += path[i++];
      continue;
    }
    if (path[i + 1] == '{') {
      size_t close = path.find('}', i + 2);
      // An unclosed "${" or an empty "${}" is no reference: only the '$' is copied and scanning
      // resumes at the brace, so "a${}b" comes out unchanged.
      if (close == std::string_view::npos || close == i + 2) {
        out += path[i++];
        continue;
      }
      out += env(path.substr(i + 2, close - i - 2));
      i = close + 1;
      continue;
    }
    size_t end = i + 1;
    while (end < path.size() && isNameChar(path[end])) ++end;
    if (end == i + 1) {
      out += path[i++];
      continue;
    }
    out += env(path.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

// Works on the text alone, so symbolic links are not resolved. "/a/../b/" pushes a, pops it,
// pushes b and gives "/b"; a ".." at the root is dropped.
std::string cleanFilePath(std::string_view absolutePath) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= absolutePath.size()) {
    size_t slash = absolutePath.find('/', pos);
    if (slash == std::string_view::npos) slash = absolutePath.size();
    std::string_view segment = absolutePath.substr(pos, slash - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = slash + 1;
  }
  std::string out;
  for (auto segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string absoluteSearchDir(std::string_view path) {
  std::string expanded;
  if (path == "$HOME" || path.substr(0, 6) == "$HOME/") {
    expanded = env("HOME");
    expanded += path.substr(5);
  } else {
    expanded.assign(path);
  }
  // The value of HOME passes through here too, so a '$' inside it is expanded once more.
  expanded = expandEnv(expanded);
  if (!expanded.empty() && expanded[0] == '/') return cleanFilePath(expanded);
  std::string cwd = workingDirectory();
  if (cwd.empty()) return {};
  return cleanFilePath(cwd + "/" + expanded);
}

std::string findConfigFile(const std::vector<std::string>& dirs, std::string_view baseName,
                           std::string_view formatName) {
  for (const std::string& dir : dirs) {
    std::string stem = dir + "/" + std::string(baseName);
    for (std::string_view format : kFormats) {
      std::string candidate = stem + "." + std::string(format);
      if (existsAndNotDirectory(candidate)) return candidate;
    }
    // The bare name comes after every extension and needs a given format, since it may have no
    // extension to derive one from.
    if (!formatName.empty() && existsAndNotDirectory(stem)) return stem;
  }
  return {};
}

std::string formatOf(std::string_view formatName, std::string_view file) {
  if (!formatName.empty()) return std::string(formatName);
  size_t dot = file.rfind('.');
  size_t slash = file.rfind('/');
  // A dot before the last slash belongs to a directory: "/app.d/config" has no format.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash) ||
      dot + 1 == file.size())
    return {};
  return std::string(file.substr(dot + 1));
}

bool readWholeFile(const std::string& path, std::string& out) {
  // Non-blocking, so that a FIFO in the file's place cannot stall the
  // caller; only a regular file is read at all.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info;
  // Checked on the open descriptor, so the answer holds for the very file being read even if the
  // path is replaced meanwhile.
  bool ok =
      ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= off_t(kMaxConfigBytes);
  out.clear();
  char buffer[16384];
  while (ok) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // The file can grow after the size check, so the bound is enforced again per chunk. On failure
    // out may keep earlier chunks.
    if (out.size() + size_t(n) > kMaxConfigBytes)
      ok = false;
    else
      out.append(buffer, size_t(n));
  }
  ::close(fd);
  return ok;
}

}  // namespace pkg::config
