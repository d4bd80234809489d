#include "pkg/config/config.hpp"

#include <algorithm>

#include "pkg/config/search.hpp"
#include "pkg/helper/helper.hpp"

namespace pkg::config {

namespace {

constexpr std::string_view kGatesPrefix = "main.gates.";

// The gate name in a key that holds "main.gates.": after the prefix when the
// key starts with it, up to the first ".".
std::string gateName(std::string_view key) {
  if (key.substr(0, kGatesPrefix.size()) == kGatesPrefix) key.remove_prefix(kGatesPrefix.size());
  return std::string(key.substr(0, key.find('.')));
}

bool acceptedFormat(std::string_view format) {
  return std::find(std::begin(kFormats), std::end(kFormats), format) != std::end(kFormats);
}

}  // namespace

std::vector<std::string> Config::GetGatesName() const {
  std::vector<std::string> names;
  if (Name != "config" || !Config) return names;
  std::vector<std::string> keys = Config->ListKeys();
  helper::SlicesContainsDo(keys, kGatesPrefix,
                           [&](std::string_view key) { names.push_back(gateName(key)); });
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::shared_ptr<Config> New(std::string_view configType, std::string_view configName,
                            std::string_view configPath) {
  LoadReport ignored;
  return New(configType, configName, configPath, ignored);
}

std::shared_ptr<Config> New(std::string_view configType, std::string_view configName,
                            std::string_view configPath, LoadReport& report) {
  auto store = std::make_shared<platform::yaml::Store>();
  std::string formatName(configType);
  std::string baseName = configName.empty() ? "config" : std::string(configName);
  std::vector<std::string> dirs;
  if (!configPath.empty()) {
    std::string dir = absoluteSearchDir(configPath);
    if (!dir.empty()) dirs.push_back(std::move(dir));
  }

  // The first candidate found is the only one tried: a file that then cannot
  // be read or parsed leaves the store empty.
  std::string file = findConfigFile(dirs, baseName, formatName);
  std::string format = file.empty() ? std::string() : formatOf(formatName, file);
  // Of the accepted formats only YAML is decoded; the others leave the store
  // empty, and the launcher only ever asks for YAML.
  report = {file, {}};
  if (acceptedFormat(format) && (format == "yaml" || format == "yml")) {
    std::string text;
    if (readWholeFile(file, text)) {
      report.rejection = store->Load(text);
    } else {
      report.rejection = "cannot be read";
    }
  } else if (!file.empty()) {
    report.rejection = "format \"" + format + "\" is not decoded";
  }

  auto config = std::make_shared<Config>();
  config->Name.assign(configName);
  config->Path.assign(configPath);
  config->Config = std::move(store);
  return config;
}

}  // namespace pkg::config
