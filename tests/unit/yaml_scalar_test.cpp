#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/yaml/scalar.hpp"

using platform::yaml::ClassifyTag;
using platform::yaml::Kind;
using platform::yaml::ResolvePlain;
using platform::yaml::ResolveTagged;
using platform::yaml::Tag;
using platform::yaml::TextForm;

TEST(ResolvePlain, TypesByTheFirstMatchingRow) {
  struct Case {
    const char* text;
    Kind kind;
    const char* form;
  };
  const Case cases[] = {
      {"", Kind::Null, ""},
      {"~", Kind::Null, ""},
      {"Null", Kind::Null, ""},
      {"NULL", Kind::Null, ""},
      {"nULL", Kind::Text, "nULL"},
      {"True", Kind::Bool, "true"},
      {"FALSE", Kind::Bool, "false"},
      {"tRUE", Kind::Text, "tRUE"},
      {"yes", Kind::Text, "yes"},
      {"off", Kind::Text, "off"},
      {"y", Kind::Text, "y"},
      {".NaN", Kind::Float, ""},
      {"-.Inf", Kind::Float, ""},
      {"+.INF", Kind::Float, ""},
      {".5", Kind::Float, "0.5"},
      {".5e1", Kind::Float, "5"},
      {"._5", Kind::Text, "._5"},
      {".", Kind::Text, "."},
      {"2001-12-14", Kind::DateTime, ""},
      {"2001-1-4", Kind::DateTime, ""},
      {"2001-12-14t21:59:43.10-05:00", Kind::DateTime, ""},
      {"2001-12-14 21:59:43.10 -5", Kind::DateTime, ""},
      {"2000-02-29", Kind::DateTime, ""},
      {"2001-02-29", Kind::Text, "2001-02-29"},
      {"2001-13-01", Kind::Text, "2001-13-01"},
      {"2001-12-14T25:00:00", Kind::Text, "2001-12-14T25:00:00"},
      {"8443", Kind::Int, "8443"},
      {"8_443", Kind::Int, "8443"},
      {"_8443", Kind::Int, "8443"},
      {"0x20FB", Kind::Int, "8443"},
      {"0X20fb", Kind::Int, "8443"},
      {"-0x10", Kind::Int, "-16"},
      {"0o17", Kind::Int, "15"},
      {"0b1010", Kind::Int, "10"},
      {"0443", Kind::Int, "291"},
      {"+12", Kind::Int, "12"},
      {"-0", Kind::Int, "0"},
      {"9223372036854775807", Kind::Int, "9223372036854775807"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"9223372036854775808", Kind::Uint, "9223372036854775808"},
      {"0xFFFFFFFFFFFFFFFF", Kind::Uint, "18446744073709551615"},
      // Past 64 bits an integer is read as the nearest floating number.
      {"18446744073709551616", Kind::Float, "18446744073709551616"},
      {"-9223372036854775809", Kind::Float, "-9223372036854775808"},
      {"0x1_0000_0000_0000_0000", Kind::Text, "0x1_0000_0000_0000_0000"},
      {"08443", Kind::Float, "8443"},
      {"8443.0", Kind::Float, "8443"},
      {"1e3", Kind::Float, "1000"},
      {"1.", Kind::Float, "1"},
      {"+.5", Kind::Float, "0.5"},
      {"-1_0.5", Kind::Float, "-10.5"},
      {"0.1", Kind::Float, "0.1"},
      {"1e-7", Kind::Float, "0.0000001"},
      {"1e400", Kind::Float, ""},
      {"1e-400", Kind::Float, "0"},
      {"0x", Kind::Text, "0x"},
      {"1e", Kind::Text, "1e"},
      {"1.2.3", Kind::Text, "1.2.3"},
      {"12:30", Kind::Text, "12:30"},
      {"_", Kind::Text, "_"},
      {"-", Kind::Text, "-"},
      {"<<", Kind::Text, "<<"},
  };
  for (const auto& c : cases) {
    auto value = ResolvePlain(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(TextForm(value), c.form) << c.text;
  }
  EXPECT_TRUE(std::isnan(ResolvePlain(".nan").floating));
  EXPECT_EQ(ResolvePlain("-.inf").floating, -INFINITY);
}

TEST(ResolveTagged, ChecksTheTextAgainstTheTag) {
  struct Case {
    Tag tag;
    const char* text;
    bool fits;
    Kind kind;
    const char* form;
  };
  const Case cases[] = {
      {Tag::Str, "0x10", true, Kind::Text, "0x10"},
      {Tag::NonSpecific, "true", true, Kind::Text, "true"},
      {Tag::Unknown, "0x10", true, Kind::Text, "0x10"},
      {Tag::Int, "0x10", true, Kind::Int, "16"},
      {Tag::Int, "1_000", true, Kind::Int, "1000"},
      {Tag::Int, "1.5", false, Kind::Null, ""},
      {Tag::Int, "99999999999999999999", false, Kind::Null, ""},
      {Tag::Float, "1", true, Kind::Float, "1"},
      {Tag::Float, "2.50", true, Kind::Float, "2.5"},
      {Tag::Float, ".inf", true, Kind::Float, ""},
      {Tag::Float, "one", false, Kind::Null, ""},
      {Tag::Bool, "TRUE", true, Kind::Bool, "true"},
      {Tag::Bool, "yes", false, Kind::Null, ""},
      {Tag::Null, "~", true, Kind::Null, ""},
      {Tag::Null, "none", false, Kind::Null, ""},
      {Tag::Timestamp, "2001-12-14", true, Kind::DateTime, ""},
      {Tag::Timestamp, "2001-12-32", false, Kind::Null, ""},
      {Tag::Binary, "aGk=", true, Kind::Text, "hi"},
      {Tag::Binary, "aGVs\nbG8=\n", true, Kind::Text, "hello"},
      {Tag::Binary, "aGk", false, Kind::Null, ""},
      {Tag::Binary, "a=k=", false, Kind::Null, ""},
      {Tag::Merge, "<<", true, Kind::Text, "<<"},
      {Tag::Merge, "x", false, Kind::Null, ""},
      {Tag::Map, "x", false, Kind::Null, ""},
      {Tag::Seq, "x", false, Kind::Null, ""},
  };
  for (const auto& c : cases) {
    auto value = ResolveTagged(c.tag, c.text);
    ASSERT_EQ(value.has_value(), c.fits) << c.text;
    if (!value) continue;
    EXPECT_EQ(value->kind, c.kind) << c.text;
    EXPECT_EQ(TextForm(*value), c.form) << c.text;
  }
}

TEST(ClassifyTag, KnowsTheStandardTagsOnly) {
  EXPECT_EQ(ClassifyTag(""), Tag::None);
  EXPECT_EQ(ClassifyTag("!"), Tag::NonSpecific);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:str"), Tag::Str);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:int"), Tag::Int);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:merge"), Tag::Merge);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:omap"), Tag::Unknown);
  EXPECT_EQ(ClassifyTag("!int"), Tag::Unknown);
  EXPECT_EQ(ClassifyTag("tag:example.com,2002:int"), Tag::Unknown);
}

TEST(TextForm, FloatsAreShortestRoundTripInPlainNotation) {
  EXPECT_EQ(TextForm(ResolvePlain("0.30000000000000004")), "0.30000000000000004");
  EXPECT_EQ(TextForm(ResolvePlain("1e21")), "1000000000000000000000");
  EXPECT_EQ(TextForm(ResolvePlain("-0.0")), "-0");
  std::string smallest = TextForm(ResolvePlain("5e-324"));
  EXPECT_EQ(smallest.substr(0, 4), "0.00");
  EXPECT_EQ(std::strtod(smallest.c_str(), nullptr), 5e-324);
}
