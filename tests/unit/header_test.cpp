#include "platform/http/header.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace platform::http
