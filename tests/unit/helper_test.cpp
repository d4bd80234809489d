/*
 * Runs a table of string lists through SlicesContainsDo and compares what the callback received,
 * in order and with duplicates, to the expected list.
 */
#include "pkg/helper/helper.hpp"

#include <gtest/gtest.h>

using pkg::helper::SlicesContainsDo;

TEST(SlicesContainsDo, CallsForEveryElementHoldingTheText) {
  struct Case {
    std::vector<std::string> collection;
    std::string contains;
    std::vector<std::string> want;
  };
  // "main.gates" is left out for lacking the final dot, "MAIN.GATES.web" for its case; an empty
  // text matches every element.
  const Case cases[] = {
      {{}, "main.gates.", {}},
      {{"main.gates.web.port", "x.main.gates.y", "MAIN.GATES.web", "main.gates"},
       "main.gates.",
       {"main.gates.web.port", "x.main.gates.y"}},
      {{"b", "a", "b"}, "", {"b", "a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    SlicesContainsDo(c.collection, c.contains, [&](std::string_view s) { got.emplace_back(s); });
    EXPECT_EQ(got, c.want) << "contains=" << c.contains;
  }
}
