// tlsgate-check's pure parts: the command line and the validity warnings.
#include <gtest/gtest.h>

#include "tools/check/cert_check.hpp"
#include "tools/check/options.hpp"

namespace {

using tools::check::Options;
using tools::check::ParseOptions;

TEST(CheckOptions, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    Options::Action action;
    // Compared in usage rows too, so a refused command line has to leave the directory empty.
    std::string directory;
  };
  const Case cases[] = {
      {{}, Options::Action::kCheck, ""},
      {{"-C", "/etc/tlsgate"}, Options::Action::kCheck, "/etc/tlsgate"},
      {{"-C/etc/tlsgate"}, Options::Action::kCheck, "/etc/tlsgate"},
      {{"--directory=/srv"}, Options::Action::kCheck, "/srv"},
      {{"--directory", "/srv"}, Options::Action::kCheck, "/srv"},
      {{"--help"}, Options::Action::kHelp, ""},
      {{"-h"}, Options::Action::kHelp, ""},
      {{"--version"}, Options::Action::kVersion, ""},
      {{"-V"}, Options::Action::kVersion, ""},
      {{"-C"}, Options::Action::kUsage, ""},
      {{"-C", ""}, Options::Action::kUsage, ""},
      {{"--directory="}, Options::Action::kUsage, ""},
      {{"-x"}, Options::Action::kUsage, ""},
      {{"/etc/tlsgate"}, Options::Action::kUsage, ""},
  };
  for (const Case& c : cases) {
    Options o = ParseOptions(c.args);
    EXPECT_EQ(o.action, c.action) << testing::PrintToString(c.args);
    EXPECT_EQ(o.directory, c.directory) << testing::PrintToString(c.args);
    // A problem text is expected exactly when the action is kUsage; help and version leave it
    // empty just as a normal check does.
    EXPECT_EQ(o.problem.empty(), c.action != Options::Action::kUsage);
  }
}

TEST(CheckValidity, WarnsBeforeAfterAndWithinThirtyDays) {
  using tools::check::ValidityWarning;
  constexpr std::time_t kDay = 24 * 3600;
  // The current time is passed in as a fixed value, which keeps the rows independent of the clock.
  const std::time_t now = 1'800'000'000;
  struct Case {
    std::time_t notBefore, notAfter;
    std::string starts;  // empty: no warning
  };
  // With exactly 30 days left there is no warning; one second less leaves 2591999 s, which rounds
  // down to 29 whole days. A notAfter equal to now already counts as expired, and the comma after
  // "1 day" pins the singular form.
  const Case cases[] = {
      {now - kDay, now + 31 * kDay, ""},
      {now - kDay, now + 30 * kDay, ""},
      {now - kDay, now + 30 * kDay - 1, "expires in 29 days"},
      {now - kDay, now + kDay + 1, "expires in 1 day,"},
      {now - kDay, now + 1, "expires in 0 days"},
      {now - kDay, now, "expired on "},
      {now - 9 * kDay, now - kDay, "expired on "},
      {now + 1, now + 99 * kDay, "not valid before "},
  };
  for (const Case& c : cases) {
    std::string warning = ValidityWarning(c.notBefore, c.notAfter, now);
    if (c.starts.empty()) {
      EXPECT_EQ(warning, "") << c.notAfter - now;
    } else {
      // rfind from position 0 can match nowhere but at the start, so this is a prefix test and the
      // wording after the prefix stays open.
      EXPECT_EQ(warning.rfind(c.starts, 0), 0u) << warning;
    }
  }
}

}  // namespace
