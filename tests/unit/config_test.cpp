/*
 * Checks how a configuration is located, loaded and turned into gate names. The file tests run
 * inside a fresh temporary working directory, lay out candidate files there, call New and judge by
 * the sorted keys of the resulting store which file, if any, was read. The GetGatesName tests need
 * no files: they load YAML text straight into a Store and set the name by hand, because the gate
 * names are given out for one exact name.
 */
#include "pkg/config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pkg/config/search.hpp"
#include "tests/unit/example_config.hpp"

namespace fs = std::filesystem;
using pkg::config::New;

namespace {

// A scratch working directory, entered for the test and left afterwards.
class ConfigDir : public ::testing::Test {
 protected:
  // The old directory is saved before anything can change it. mkdtemp writes the unique name over
  // the X's in place, so pattern holds the real path only after the call.
  void SetUp() override {
    previous_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::current_path(root_);
  }
  // The working directory is left before it is deleted. A row may have stripped all permissions
  // from config.json, so the owner gets them back first; the error_code overloads keep an absent
  // file from throwing.
  void TearDown() override {
    fs::current_path(previous_);
    std::error_code ignored;
    fs::permissions(root_ / "config" / "config.json", fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  // The temporary stream is destroyed at the end of its statement, so the text is flushed and the
  // file closed before the caller goes on to New.
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  // ListKeys promises no order, so the keys are sorted to compare equal to a written-out list.
  static std::vector<std::string> keys(const pkg::config::Config& config) {
    auto list = config.Config->ListKeys();
    std::sort(list.begin(), list.end());
    return list;
  }

  fs::path previous_;
  fs::path root_;
};

}  // namespace

TEST_F(ConfigDir, TheFirstCandidateFoundIsTheOneRead) {
  enum What { File, Directory, Fifo, Unreadable, Link };
  struct Candidate {
    const char* name;
    What what;
    // The contents for File and Unreadable, the link target for Link, null for Directory and Fifo.
    const char* text;
  };
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::vector<std::string> want;
  };
  const std::string json = R"({"from": {"json": 1}})";
  // Competing candidates hold different keys, so the keys tell which one was read: config.json
  // gives from.json where config.yaml gives from. A directory or dangling link lets the search go
  // on to the next name, while a candidate that exists but cannot be read or decoded ends it with
  // an empty store.
  const Case cases[] = {
      {"nothing there", {}, {}},
      {"json before yaml, read as YAML",
       {{"config.json", File, json.c_str()}, {"config.yaml", File, "from: yaml\n"}},
       {"from.json"}},
      {"a directory is skipped",
       {{"config.yaml", Directory, nullptr}, {"config.yml", File, "from: yml\n"}},
       {"from"}},
      {"toml before yml", {{"config.toml", File, "a: 1\n"}, {"config.yml", File, "b: 1\n"}}, {"a"}},
      {"ini is read as YAML too", {{"config.ini", File, "from: ini\n"}}, {"from"}},
      {"the bare name comes last",
       {{"config", File, "bare: 1\n"}, {"config.env", File, "env: 1\n"}},
       {"env"}},
      {"only the bare name", {{"config", File, "bare: 1\n"}}, {"bare"}},
      {"a link is followed",
       {{"config.yaml", Link, "config.real"}, {"config.real", File, "x: 1\n"}},
       {"x"}},
      {"a dangling link counts as absent",
       {{"config.json", Link, "nowhere"}, {"config.yaml", File, "y: 1\n"}},
       {"y"}},
      {"an unreadable first candidate leaves the store empty",
       {{"config.json", Fifo, nullptr}, {"config.yaml", File, "y: 1\n"}},
       {}},
      {"a permission-denied first candidate leaves the store empty",
       {{"config.json", Unreadable, "a: 1\n"}, {"config.yaml", File, "y: 1\n"}},
       {}},
      {"a rejected file leaves the store empty",
       {{"config.yaml", File, "g:\n  port: 1\n  port: 2\n"}, {"config.yml", File, "y: 1\n"}},
       {}},
      {"other names are not candidates",
       {{"config.YAML", File, "a: 1\n"}, {"conf.yaml", File, "b: 1\n"}},
       {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "config");
    fs::create_directories(root_ / "config");
    bool skip = false;
    for (const auto& candidate : c.candidates) {
      fs::path path = root_ / "config" / candidate.name;
      switch (candidate.what) {
        case File:
          write(fs::path("config") / candidate.name, candidate.text);
          break;
        case Directory:
          fs::create_directories(path);
          break;
        case Fifo:
          // A plain blocking open of a FIFO for reading waits for a writer, and none comes here,
          // so this row would hang if New opened it that way.
          ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
          break;
        case Unreadable:
          write(fs::path("config") / candidate.name, candidate.text);
          fs::permissions(path, fs::perms::none);
          // Permissions do not bind the superuser.
          skip = ::geteuid() == 0;
          break;
        case Link:
          // The target need not exist yet, so a row may list the link before its file; the
          // relative target resolves against the link's own directory.
          fs::create_symlink(candidate.text, path);
          break;
      }
    }
    // Run as root, the file stays readable and the expected empty store would not hold; the
    // remaining rows still run.
    if (skip) continue;
    auto config = New("yaml", "config", (root_ / "config").string());
    ASSERT_TRUE(config && config->Config) << c.name;
    EXPECT_EQ(config->Name, "config") << c.name;
    EXPECT_EQ(keys(*config), c.want) << c.name;
  }
}

TEST_F(ConfigDir, ArgumentsOfNew) {
  write("config/config.yaml", "from: yaml\n");
  write("other/config.json", "from: json\n");
  write("bare/config", "from: bare\n");
  write("named/app.yaml", "from: app\n");
  struct Case {
    const char* type;
    const char* name;
    const char* path;
    std::vector<std::string> want;
  };
  // The files all hold the one key "from", so want tells merely whether a file was read. The type
  // argument decides about decoding: "toml" leaves the store empty here, while a config.toml
  // opened with type "yaml" is read as YAML in the test above.
  const Case cases[] = {
      {"yaml", "config", "./config", {"from"}},
      {"yaml", "config", "config", {"from"}},
      {"yaml", "config", "other/../config/.", {"from"}},
      {"yaml", "", "./config", {"from"}},  // the base name defaults to config
      {"yaml", "app", "named", {"from"}},
      {"yaml", "config", "", {}},            // no search directory at all
      {"", "config", "./config", {"from"}},  // format from the extension
      {"", "config", "other", {}},           // json is accepted but not decoded
      {"", "config", "bare", {}},            // without a format the bare name is not tried
      {"YAML", "config", "./config", {}},    // format names compare exactly
      {"toml", "config", "./config", {}},
  };
  for (const auto& c : cases) {
    auto config = New(c.type, c.name, c.path);
    std::string label = std::string(c.type) + "|" + c.name + "|" + c.path;
    // Name and Path stay as given: an empty name is not replaced by the default, nor is the path
    // normalised.
    EXPECT_EQ(config->Name, c.name) << label;
    EXPECT_EQ(config->Path, c.path) << label;
    EXPECT_EQ(keys(*config), c.want) << label;
  }
}

TEST_F(ConfigDir, SearchDirectoryExpandsTheEnvironment) {
  write("home/conf/config.yaml", "from: home\n");
  std::string home = (root_ / "home").string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("CONFIG_TEST_DIR", "conf", 1);
  ::unsetenv("CONFIG_TEST_UNSET");
  struct Case {
    const char* path;
    std::string want;
  };
  const std::string cwd = root_.string();
  // Expansion comes before clean-up: home/$CONFIG_TEST_UNSET/conf becomes home//conf and then
  // home/conf under the working directory. A dollar sign without a usable name after it stays as
  // literal text, and ".." cannot climb above the root.
  const Case cases[] = {
      {"$HOME", home},
      {"$HOME/conf", home + "/conf"},
      {"$HOME/$CONFIG_TEST_DIR", home + "/conf"},
      {"${HOME}/${CONFIG_TEST_DIR}/", home + "/conf"},
      {"home/$CONFIG_TEST_UNSET/conf", cwd + "/home/conf"},
      {"$CONFIG_TEST_UNSET", cwd},
      {"a$", cwd + "/a$"},
      {"a/${", cwd + "/a/${"},
      {"a/${}", cwd + "/a/${}"},
      {"a/$-b", cwd + "/a/$-b"},
      {"/x//./y/../z/", "/x/z"},
      {"/../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pkg::config::absoluteSearchDir(c.path), c.want) << c.path;

  auto config = New("yaml", "config", "$HOME/${CONFIG_TEST_DIR}");
  EXPECT_EQ(config->Path, "$HOME/${CONFIG_TEST_DIR}");
  EXPECT_EQ(config->Config->TextValue("from"), "home");
}

TEST(GetGatesName, NamesFromTheKeysUnderMainGates) {
  struct Case {
    const char* name;
    const char* yaml;
    std::vector<std::string> want;
  };
  // Names come from leaf keys, so a gate that is an empty mapping yields none, and one with
  // several leaves appears once. The text "main.gates." may stand anywhere in a key:
  // x.main.gates.y.port counts and gives x. A plain main.gates lacks the final dot and does not
  // count.
  const Case cases[] = {
      {"example file", kExample, {"api", "edge", "web"}},
      {"no children", "main: {gates: {web: {}}}\n", {}},
      {"scalar, null and sequence gates",
       "main: {gates: {web: 8443, api: ~, edge: [1, 2]}}\n",
       {"api", "edge", "web"}},
      {"several entries", "main: {gates: {web: {port: 1, tls: x, note: y}}}\n", {"web"}},
      {"capitals", "main: {gates: {WEB: {port: 1}, Api: {port: 2}}}\n", {"api", "web"}},
      {"a dotted gate key", "main: {gates: {'old.site': {port: 1}}}\n", {"old"}},
      {"the filter text later in a key", "x: {main: {gates: {y: {port: 1}}}}\n", {"x"}},
      {"an empty key under gates", "main: {gates: {'': 1}}\n", {""}},
      {"a null key under gates", "main: {gates: {~: 1}}\n", {""}},
      {"a deeper key", "main: {gates: {api: {limits: {rate: 5}}}}\n", {"api"}},
      {"numbers sort by characters",
       "main: {gates: {'8443': {port: 1}, '10443': {port: 1}, abc: {port: 1}}}\n",
       {"10443", "8443", "abc"}},
      {"nested and dotted forms",
       "main: {gates: {web: {port: 1}}}\nmain.gates.web.tls: x\n",
       {"web"}},
      {"no main.gates. in the keys", "main: {gateskeeper: {port: 1}, gates: 1}\n", {}},
      {"empty store", "", {}},
  };
  for (const auto& c : cases) {
    pkg::config::Config config;
    config.Name = "config";
    config.Config = std::make_shared<platform::yaml::Store>();
    // Load returns an empty string on success; without this check, rejected text would pass the
    // rows that want no names.
    ASSERT_EQ(config.Config->Load(c.yaml), "") << c.name;
    EXPECT_EQ(config.GetGatesName(), c.want) << c.name;
  }
}

TEST(GetGatesName, OnlyForTheNameConfig) {
  for (const char* name : {"Config", "", "config "}) {
    pkg::config::Config config;
    config.Name = name;
    config.Config = std::make_shared<platform::yaml::Store>();
    // The example does contain gates, so an empty list can come from the name alone.
    ASSERT_EQ(config.Config->Load(kExample), "");
    EXPECT_TRUE(config.GetGatesName().empty()) << "'" << name << "'";
  }
}

TEST(GetGatesName, ADottedGateHasNoPortUnlessItsPrefixDoes) {
  pkg::config::Config config;
  config.Name = "config";
  config.Config = std::make_shared<platform::yaml::Store>();
  ASSERT_EQ(config.Config->Load("main: {gates: {'old.site': {port: 1}}}\n"), "");
  // The gate is listed as "old", and a port key built from that name finds nothing. The full key
  // works because lookup tries the longest dotted key first and so reaches the entry "old.site",
  // then port.
  EXPECT_EQ(config.Config->TextValue("main.gates.old.port"), "");
  EXPECT_EQ(config.Config->TextValue("main.gates.old.site.port"), "1");
}
