// Finding and reading the configuration file: search directories made
// absolute, the candidates in their fixed order, the format rule and the
// bounded whole-file read. Free functions private to the config module; they
// read the environment, the working directory and the file system, and keep
// no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pkg::config {

// The accepted format names, which are also the extensions tried, in order.
inline constexpr std::string_view kFormats[] = {"json",       "toml",   "yaml", "yml",
                                                "properties", "props",  "prop", "hcl",
                                                "tfvars",     "dotenv", "env",  "ini"};

// Larger files are treated as unreadable.
inline constexpr size_t kMaxConfigBytes = size_t(16) << 20;

// Replaces a leading "$HOME" and then $NAME and ${NAME} by their environment
// values (unset ones by nothing), joins a relative result to the working
// directory and cleans it. Empty when the working directory is unknown.
std::string absoluteSearchDir(std::string_view path);

// $NAME and ${NAME} replaced by their environment values; a "$" that starts
// neither form is kept.
std::string expandEnv(std::string_view path);

// A file-system path (unlike url::CleanPath, which keeps a trailing "/" and
// works on request paths): an absolute path without "." segments, ".." resolved against the segment
// before it, repeated "/" collapsed and no trailing "/".
std::string cleanFilePath(std::string_view absolutePath);

// The first of dir/base.EXT for each format name, and then dir/base when a
// format is set, that exists (links followed) and is not a directory; empty
// when none does. A failed test counts as absent.
std::string findConfigFile(const std::vector<std::string>& dirs, std::string_view baseName,
                           std::string_view formatName);

// The format: the set format name, else the file's extension; empty when
// there is none.
std::string formatOf(std::string_view formatName, std::string_view file);

// Reads a whole regular file of at most kMaxConfigBytes; false otherwise.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace pkg::config
