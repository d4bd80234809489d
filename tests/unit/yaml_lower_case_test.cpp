#include <gtest/gtest.h>

#include "platform/yaml/lower_case.hpp"

using platform::yaml::LowerCase;

TEST(LowerCase, MapsEachCodePointToOne) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"Main.GATES.Web", "main.gates.web"},
      {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
      {"\xC3\x9F", "\xC3\x9F"},                                  // ß has no lower case
      {"\xC4\xB0", "i"},             // İ: the simple mapping, not i + combining dot
      {"\xE2\x84\xAA", "k"},         // Kelvin sign, three bytes to one
      {"\xC8\xBA", "\xE2\xB1\xA5"},  // Ⱥ to ⱥ, two bytes to three
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ: no final-sigma rule
      {"\xC7\x85", "\xC7\x86"},                                  // the title-case digraph Dž
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, outside the BMP
      {"\xFF"
       "A\xC3",
       "\xFF"
       "a\xC3"},                         // invalid bytes are copied
      {"\xE0\x80\xC1", "\xE0\x80\xC1"},  // an overlong form is not decoded
  };
  for (const auto& c : cases) EXPECT_EQ(LowerCase(c.in), c.want) << c.in;
}
