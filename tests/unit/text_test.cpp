/*
 * Checks the two text helpers: the walk over a comma-separated list and the quoting of arbitrary
 * bytes. The list tests vary what happens to empty items, which characters are trimmed and whether
 * the callback ends the walk early. The quoting test runs each text through both ways of writing
 * control characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/comma_list.hpp"
#include "platform/text/quote.hpp"

namespace text = platform::text;

namespace {

// Copies each item into a string of its own. The callback returns nothing, so it never stops the
// walk.
std::vector<std::string> items(std::string_view list, text::EmptyItems empty,
                               text::ItemSpace space = text::ItemSpace::kOws) {
  std::vector<std::string> out;
  text::ForEachListItem(
      list, empty, [&](std::string_view item) { out.emplace_back(item); }, space);
  return out;
}

}  // namespace

TEST(CommaList, SplitsTrimsAndSkipsOrKeepsEmptyItems) {
  using V = std::vector<std::string>;
  struct Case {
    std::string list;
    V skip;  // EmptyItems::kSkip, trimming spaces and tabs
    V keep;  // EmptyItems::kKeep, trimming spaces and tabs
  };
  // When empty items are kept, a list has one item more than it has commas, so "," gives two. An
  // item of spaces alone counts as empty after trimming, while a space inside an item stays. The
  // row with a zero byte gives its length, as the text would otherwise end there.
  const Case cases[] = {
      {"", {}, {""}},
      {"a", {"a"}, {"a"}},
      {"a,b", {"a", "b"}, {"a", "b"}},
      {" a ,\tb\t, c d ", {"a", "b", "c d"}, {"a", "b", "c d"}},
      {"a,,b", {"a", "b"}, {"a", "", "b"}},
      {"a,", {"a"}, {"a", ""}},
      {",a", {"a"}, {"", "a"}},
      {" , ", {}, {"", ""}},
      {",", {}, {"", ""}},
      {"\r\na\r\n", {"\r\na\r\n"}, {"\r\na\r\n"}},
      {std::string("a\0b,c", 5), {std::string("a\0b", 3), "c"}, {std::string("a\0b", 3), "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(items(c.list, text::EmptyItems::kSkip), c.skip) << '"' << c.list << '"';
    EXPECT_EQ(items(c.list, text::EmptyItems::kKeep), c.keep) << '"' << c.list << '"';
  }
}

TEST(CommaList, TrimsLineEndsOnlyWhenAsked) {
  EXPECT_EQ(items("\r\n a\t\r\n,\nb", text::EmptyItems::kSkip, text::ItemSpace::kOwsAndLineEnds),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(items("\r\n,\n", text::EmptyItems::kSkip, text::ItemSpace::kOwsAndLineEnds),
            std::vector<std::string>{});
  // The default trims only spaces and tabs, so the line end stays part of the item.
  EXPECT_EQ(items("a\r\n", text::EmptyItems::kSkip), std::vector<std::string>{"a\r\n"});
}

TEST(CommaList, StopsWhenTheCallerSaysSo) {
  std::vector<std::string> seen;
  // The item is recorded before the answer is given, so the "b" that stops the walk is itself in
  // the list and "c" is not.
  auto untilB = [&](std::string_view item) {
    seen.emplace_back(item);
    return item != "b";
  };
  EXPECT_FALSE(text::ForEachListItem("a, b, c", text::EmptyItems::kSkip, untilB));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  seen.clear();
  // No item is "b" here, so the walk reaches the end and returns true, with the empty item passed
  // on too.
  EXPECT_TRUE(text::ForEachListItem("a,,c", text::EmptyItems::kKeep, untilB));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "", "c"}));
}

TEST(Quote, EscapesQuotesBackslashesAndEveryByteOutsidePrintableAscii) {
  struct Case {
    std::string text;
    std::string named;  // ControlEscape::kNamed
    std::string hex;    // ControlEscape::kHex
  };
  // The two styles differ only for tab, carriage return and line feed; other control bytes are
  // written in hex by both. The printable range runs from the space to "~", so 0x7f is already
  // escaped.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"websocket", R"("websocket")", R"("websocket")"},
      {" ~", R"(" ~")", R"(" ~")"},
      {R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"a\tb\r\nc", R"("a\tb\r\nc")", R"("a\x09b\x0d\x0ac")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", R"("\x00\x01\x1f\x7f")"},
      // UTF-8 is written byte by byte, never passed through.
      {"\xc3\xa9", R"("\xc3\xa9")", R"("\xc3\xa9")"},
      {"\xff\x80", R"("\xff\x80")", R"("\xff\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::Quote(c.text, text::ControlEscape::kNamed), c.named) << c.named;
    EXPECT_EQ(text::Quote(c.text, text::ControlEscape::kHex), c.hex) << c.hex;
  }
}
