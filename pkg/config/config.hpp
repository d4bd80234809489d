// The configuration handle: the name and search path it was made with and
// the store loaded from the first configuration file found. Made once by the
// gate launcher, which owns it; read only on the launcher's task.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/yaml/store.hpp"

namespace pkg::config {

struct Config {
  std::string Name;  // the configName given to New, unchanged
  std::string Path;  // the configPath given to New, unchanged
  std::shared_ptr<platform::yaml::Store> Config;

  // The gate names: the key segment after "main.gates." of every key that
  // holds it, sorted byte-wise and without duplicates. Empty unless Name is
  // exactly "config".
  std::vector<std::string> GetGatesName() const;
};

// Searches configPath for the file configName with each accepted extension
// in order (then without one, when configType is set), and loads it as YAML.
// Never fails: any problem leaves the store empty, silently.
std::shared_ptr<Config> New(std::string_view configType, std::string_view configName,
                            std::string_view configPath);

// What a load found, for tools that explain it (the proxy itself stays
// silent): the file chosen, empty when none was found, and why it left the
// store empty, empty when it was loaded or when there was no file.
struct LoadReport {
  std::string file;
  std::string rejection;
};

// New, telling what it found in report.
std::shared_ptr<Config> New(std::string_view configType, std::string_view configName,
                            std::string_view configPath, LoadReport& report);

}  // namespace pkg::config
