#include "platform/http/header.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

struct FoldCase {
  const char* a;
  const char* b;
  bool equal;
};

// Only ASCII letters fold: the characters one bit apart from them in other
// places ('@' and '`', '[' and '{', '^' and '~') stay distinct.
TEST(Header, EqualFoldFoldsLettersOnly) {
  const FoldCase cases[] = {
      {"Content-Length", "content-length", true},
      {"CONTENT-LENGTH", "content-length", true},
      {"", "", true},
      {"content-length", "content-lengtx", false},
      {"content-length", "content-lengt", false},
      {"x^y", "x~y", false},
      {"a@b", "a`b", false},
      {"a[b", "a{b", false},
      {"a_b",
       "a\x7f"
       "b",
       false},
      {"\xc4", "\xe4", false},
      // Eight bytes and more are compared a word at a time: the same rules
      // in the first word, the last (overlapping) one and between.
      {"X-Forwarded-For", "x-fORWARDED-fOR", true},
      {"Proxy-Authorization", "proxy-authorization", true},
      {"abcdefg@", "ABCDEFG`", false},
      {"[bcdefgh", "{BCDEFGH", false},
      {"abcdefgh^ijkl", "ABCDEFGH~IJKL", false},
      {"abcdefgh\xc1ijklmnop", "abcdefgh\xe1ijklmnop", false},
      {"abcdefghijklmnoZ", "ABCDEFGHIJKLMNOz", true},
      {"abcdefghijklmnoZ", "ABCDEFGHIJKLMNOy", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Header, LookupsIgnoreCaseAndKeepOrder) {
  Header h;
  for (int i = 0; i < 20; ++i) h.Add(i % 2 ? "X-N" : "x-n", std::to_string(i));
  h.Add("Host", "example");
  ASSERT_EQ(h.size(), 21u);
  auto values = h.Values("X-n");
  ASSERT_EQ(values.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], std::to_string(i));
  ASSERT_NE(h.Get("HOST"), nullptr);
  EXPECT_EQ(*h.Get("host"), "example");
  h.Del("x-N");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.Get("x-n"), nullptr);
}

// Maps reuse the storage of maps ended before them on the same thread: what
// a new map holds is only what was put in it, however big the last one was.
TEST(Header, ReusedStorageStartsEmpty) {
  const void* storage = nullptr;
  {
    Header old;
    for (int i = 0; i < 5; ++i) old.Add("Name-" + std::to_string(i), "a value long enough to own");
    storage = old.Fields().data();
  }
  Header next;
  next.Add("Host", "example.test");
  EXPECT_EQ(next.Fields().data(), storage);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(*next.Get("host"), "example.test");
  EXPECT_FALSE(next.Has("Name-0"));

  Header big;
  for (int i = 0; i < 40; ++i) big.Add("F" + std::to_string(i), "v");
  Header copy = big;
  ASSERT_EQ(copy.size(), 40u);
  EXPECT_EQ(*copy.Get("f39"), "v");
}

// A map assigned or copied in the storage of an ended one holds exactly its
// own fields, whatever the ended one left in its strings; and the strings
// of an ended map like it are used again rather than allocated.
TEST(Header, AssignedOverKeptStringsHoldsOnlyItsFields) {
  struct View {
    std::string_view name;
    std::string_view value;
  };
  const std::string date = "Fri, 01 Jan 2027 19:43:03 GMT";
  const char* dateStorage = nullptr;
  {
    Header old;
    for (int i = 0; i < 6; ++i) old.Add("Name-" + std::to_string(i), "x" + date);
    old.Add("Date", date);
    dateStorage = old.Fields()[1].value.data();
  }
  const std::vector<View> three = {{"Server", "s"}, {"Date", date}, {"Content-Length", "10"}};
  Header a;
  a.Assign(three);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a.Fields()[0].name, "Server");
  EXPECT_EQ(a.Fields()[0].value, "s");
  EXPECT_EQ(*a.Get("date"), date);
  EXPECT_EQ(a.Fields()[1].value.data(), dateStorage) << "the ended map's string is used again";
  a.Add("Via", "1.1 x");
  EXPECT_EQ(a.size(), 4u);

  const std::string longer(200, 'z');  // longer than a kept string
  {
    Header old;
    old.Add("Long", longer);
    old.Add("Short", "s");
  }
  Header b;
  b.Assign(std::vector<View>{{"A", "1"}});
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b.Fields()[0].value, "1");
  Header c = a;
  EXPECT_EQ(c.size(), 4u);
  EXPECT_EQ(*c.Get("Via"), "1.1 x");
  EXPECT_EQ(*c.Get("Date"), date);
}

}  // namespace
}  // namespace platform::http
