/*
 * Checks how the text of a YAML scalar becomes a typed value and how that value is written back as
 * text. A plain scalar gets its type from its spelling, while a tagged one must fit its tag or is
 * refused. ClassifyTag turns the tag's name into the value that ResolveTagged takes, and TextForm
 * gives the one spelling shared by all ways of writing a number.
 */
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

// The order of the readings decides the type. "0443" is octal, 4*64 + 4*8 + 3 = 291, but "08443"
// has a digit octal lacks, so it falls through to the floating reading and gives 8443. Text that
// fits no reading stays text, unchanged.
TEST(ResolvePlain, TypesByTheFirstMatchingRow) {
  struct Case {
    const char* text;
    Kind kind;
    // Text expected from TextForm. It is empty for null, for dates and for floating values that
    // are not finite, so the kind has to be checked beside it.
    const char* form;
  };
  const Case cases[] = {
      {"", Kind::kNull, ""},
      {"~", Kind::kNull, ""},
      {"Null", Kind::kNull, ""},
      {"NULL", Kind::kNull, ""},
      {"nULL", Kind::kText, "nULL"},
      {"True", Kind::kBool, "true"},
      {"FALSE", Kind::kBool, "false"},
      {"tRUE", Kind::kText, "tRUE"},
      {"yes", Kind::kText, "yes"},
      {"off", Kind::kText, "off"},
      {"y", Kind::kText, "y"},
      {".NaN", Kind::kFloat, ""},
      {"-.Inf", Kind::kFloat, ""},
      {"+.INF", Kind::kFloat, ""},
      {".5", Kind::kFloat, "0.5"},
      {".5e1", Kind::kFloat, "5"},
      {"._5", Kind::kText, "._5"},
      {".", Kind::kText, "."},
      {"2001-12-14", Kind::kDateTime, ""},
      {"2001-1-4", Kind::kDateTime, ""},
      {"2001-12-14t21:59:43.10-05:00", Kind::kDateTime, ""},
      {"2001-12-14 21:59:43.10 -5", Kind::kDateTime, ""},
      {"2000-02-29", Kind::kDateTime, ""},
      {"2001-02-29", Kind::kText, "2001-02-29"},
      {"2001-13-01", Kind::kText, "2001-13-01"},
      {"2001-12-14T25:00:00", Kind::kText, "2001-12-14T25:00:00"},
      {"8443", Kind::kInt, "8443"},
      {"8_443", Kind::kInt, "8443"},
      {"_8443", Kind::kInt, "8443"},
      {"0x20FB", Kind::kInt, "8443"},
      {"0X20fb", Kind::kInt, "8443"},
      {"-0x10", Kind::kInt, "-16"},
      {"0o17", Kind::kInt, "15"},
      {"0b1010", Kind::kInt, "10"},
      {"0443", Kind::kInt, "291"},
      {"+12", Kind::kInt, "12"},
      {"-0", Kind::kInt, "0"},
      {"9223372036854775807", Kind::kInt, "9223372036854775807"},
      {"-9223372036854775808", Kind::kInt, "-9223372036854775808"},
      {"9223372036854775808", Kind::kUint, "9223372036854775808"},
      {"0xFFFFFFFFFFFFFFFF", Kind::kUint, "18446744073709551615"},
      // Past 64 bits an integer is read as the nearest floating number.
      {"18446744073709551616", Kind::kFloat, "18446744073709551616"},
      {"-9223372036854775809", Kind::kFloat, "-9223372036854775808"},
      {"0x1_0000_0000_0000_0000", Kind::kText, "0x1_0000_0000_0000_0000"},
      {"08443", Kind::kFloat, "8443"},
      {"8443.0", Kind::kFloat, "8443"},
      {"1e3", Kind::kFloat, "1000"},
      {"1.", Kind::kFloat, "1"},
      {"+.5", Kind::kFloat, "0.5"},
      {"-1_0.5", Kind::kFloat, "-10.5"},
      {"0.1", Kind::kFloat, "0.1"},
      {"1e-7", Kind::kFloat, "0.0000001"},
      {"1e400", Kind::kFloat, ""},
      {"1e-400", Kind::kFloat, "0"},
      {"0x", Kind::kText, "0x"},
      {"1e", Kind::kText, "1e"},
      {"1.2.3", Kind::kText, "1.2.3"},
      {"12:30", Kind::kText, "12:30"},
      {"_", Kind::kText, "_"},
      {"-", Kind::kText, "-"},
      {"<<", Kind::kText, "<<"},
  };
  for (const auto& c : cases) {
    auto value = ResolvePlain(c.text);
    EXPECT_EQ(value.kind, c.kind) << c.text;
    EXPECT_EQ(TextForm(value), c.form) << c.text;
  }
  // NaN and the infinities share the empty text form, so the table cannot tell them apart; the
  // number itself is read here. NaN is unequal even to itself, hence isnan.
  EXPECT_TRUE(std::isnan(ResolvePlain(".nan").floating));
  EXPECT_EQ(ResolvePlain("-.inf").floating, -INFINITY);
}

// A tag can change the type, as "1" under the float tag, or refuse the text, as "1.5" under the
// int tag. The int tag also refuses "99999999999999999999", which is past 64 bits, instead of
// falling back to a floating number.
TEST(ResolveTagged, ChecksTheTextAgainstTheTag) {
  struct Case {
    Tag tag;
    const char* text;
    // Whether a value comes back at all. This separates a refusal from a real null, since "~"
    // under the null tag fits and yields a value of kind null.
    bool fits;
    Kind kind;
    const char* form;
  };
  const Case cases[] = {
      {Tag::kStr, "0x10", true, Kind::kText, "0x10"},
      {Tag::kNonSpecific, "true", true, Kind::kText, "true"},
      {Tag::kUnknown, "0x10", true, Kind::kText, "0x10"},
      {Tag::kInt, "0x10", true, Kind::kInt, "16"},
      {Tag::kInt, "1_000", true, Kind::kInt, "1000"},
      {Tag::kInt, "1.5", false, Kind::kNull, ""},
      {Tag::kInt, "99999999999999999999", false, Kind::kNull, ""},
      {Tag::kFloat, "1", true, Kind::kFloat, "1"},
      {Tag::kFloat, "2.50", true, Kind::kFloat, "2.5"},
      {Tag::kFloat, ".inf", true, Kind::kFloat, ""},
      {Tag::kFloat, "one", false, Kind::kNull, ""},
      {Tag::kBool, "TRUE", true, Kind::kBool, "true"},
      {Tag::kBool, "yes", false, Kind::kNull, ""},
      {Tag::kNull, "~", true, Kind::kNull, ""},
      {Tag::kNull, "none", false, Kind::kNull, ""},
      {Tag::kTimestamp, "2001-12-14", true, Kind::kDateTime, ""},
      {Tag::kTimestamp, "2001-12-32", false, Kind::kNull, ""},
      {Tag::kBinary, "aGk=", true, Kind::kText, "hi"},
      {Tag::kBinary, "aGVs\nbG8=\n", true, Kind::kText, "hello"},
      {Tag::kBinary, "aGk", false, Kind::kNull, ""},
      {Tag::kBinary, "a=k=", false, Kind::kNull, ""},
      {Tag::kMerge, "<<", true, Kind::kText, "<<"},
      {Tag::kMerge, "x", false, Kind::kNull, ""},
      {Tag::kMap, "x", false, Kind::kNull, ""},
      {Tag::kSeq, "x", false, Kind::kNull, ""},
  };
  for (const auto& c : cases) {
    auto value = ResolveTagged(c.tag, c.text);
    // A mismatch ends the test, so the value is not dereferenced below when it is absent.
    ASSERT_EQ(value.has_value(), c.fits) << c.text;
    // Refused rows stop here; their kind and form are not compared.
    if (!value) continue;
    EXPECT_EQ(value->kind, c.kind) << c.text;
    EXPECT_EQ(TextForm(*value), c.form) << c.text;
  }
}

// Only the full standard name counts. The short "!int" and the same word under another domain are
// unknown, and an unknown tag leaves the text as text in ResolveTagged.
TEST(ClassifyTag, KnowsTheStandardTagsOnly) {
  EXPECT_EQ(ClassifyTag(""), Tag::kNone);
  EXPECT_EQ(ClassifyTag("!"), Tag::kNonSpecific);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:str"), Tag::kStr);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:int"), Tag::kInt);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:merge"), Tag::kMerge);
  EXPECT_EQ(ClassifyTag("tag:yaml.org,2002:omap"), Tag::kUnknown);
  EXPECT_EQ(ClassifyTag("!int"), Tag::kUnknown);
  EXPECT_EQ(ClassifyTag("tag:example.com,2002:int"), Tag::kUnknown);
}

TEST(TextForm, FloatsAreShortestRoundTripInPlainNotation) {
  // This value needs all 17 digits; fewer would read back as a neighbouring number such as 0.3.
  EXPECT_EQ(TextForm(ResolvePlain("0.30000000000000004")), "0.30000000000000004");
  // The shortest digits are just "1", and zeros fill the rest because no exponent is written.
  EXPECT_EQ(TextForm(ResolvePlain("1e21")), "1000000000000000000000");
  // The sign of a floating zero is kept, whereas the integer "-0" gives "0".
  EXPECT_EQ(TextForm(ResolvePlain("-0.0")), "-0");
  // The smallest positive double has over 300 zeros after the point, so its start and its round
  // trip are checked instead of the whole text.
  std::string smallest = TextForm(ResolvePlain("5e-324"));
  EXPECT_EQ(smallest.substr(0, 4), "0.00");
  EXPECT_EQ(std::strtod(smallest.c_str(), nullptr), 5e-324);
}
