// A rejected document names where it went wrong: libyaml's line and column
// for syntax, the offending key's own position for the tree rules.
#include <gtest/gtest.h>

#include <string>

#include "platform/yaml/decoder.hpp"

namespace {

TEST(YamlPositions, RejectionsStartWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a: {b: 1\n", "line 2, column 1: did not find expected ',' or '}'"},
      {"a:\n  b: 1\n c: 2\n", "line 3, column 2: "},
      {"a:\n  b: 1\n  c: 2\n  b: 3\n", "line 4, column 3: duplicate key \"b\""},
      {"b: 1\na: 2\nb: 3\n", "line 3, column 1: duplicate key \"b\""},
      {"a:\n  ? [x]\n  : 1\n", "line 2, column 5: a mapping key is a sequence or a mapping"},
      {"a:\n  <<: 5\n", "line 2, column 7: the merge key's value is not a mapping"},
      {"\n\n- a\n", "line 3, column 1: the top-level node is a sequence, not a mapping"},
      {"  just text\n", "line 1, column 3: the top-level node is a scalar, not a mapping"},
      {"a: !!int x\n", "line 1, column 4: \"x\" does not fit its tag"},
      // The offending text is quoted as one escaped line, and cut short.
      {"a: !!int \"x\\\"y\\x01\\tz\"\n",
       "line 1, column 4: \"x\\\"y\\x01\\tz\" does not fit its tag"},
      {("a: !!int " + std::string(70, 'x') + "\n"),
       ("line 1, column 4: \"" + std::string(64, 'x') + "...\" does not fit its tag")},
      {"a: *nowhere\n", "line 1, column 4: alias *nowhere names no anchor"},
  };
  for (const Case& c : cases) {
    std::string error = platform::yaml::Decode(c.text).error;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
  }
}

}  // namespace
