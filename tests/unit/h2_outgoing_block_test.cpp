/*
 * Checks the list of fields an HTTP/2 answer hands to the header encoder. A block takes the status
 * first, then the handler's fields, lowered and filtered, and last the extras the server adds.
 * entries() reads the result back through the raw nghttp2_nv pointers once all additions are done,
 * so a pointer left behind by storage that moved or a temporary that died shows up as a wrong
 * entry.
 */
#include "platform/http2/outgoing_block.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using platform::http::Header;
using platform::http2::OutgoingBlock;
using List = std::vector<std::pair<std::string, std::string>>;

List entries(OutgoingBlock& block) {
  List out;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const nghttp2_nv& nv = block.data()[i];
    out.emplace_back(std::string(reinterpret_cast<const char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
  }
  return out;
}

// HTTP/2 counts 32 bytes for each field on top of its name and value: :status 204 alone is 7 + 3 +
// 32 = 42.
std::size_t listSize(const List& list) {
  std::size_t n = 0;
  for (const auto& [name, value] : list) n += name.size() + value.size() + 32;
  return n;
}

TEST(H2OutgoingBlock, LowersNamesAndDropsWhatHttp2Forbids) {
  Header h;
  h.Add("Content-Type", "text/plain");
  h.Add("x-already-lower", "1");
  h.Add("X-Trimmed", " \tpadded\t ");
  h.Add("Connection", "close");
  h.Add("KEEP-ALIVE", "timeout=5");
  h.Add("Proxy-Connection", "x");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Upgrade", "h2c");
  h.Add(":path", "/own-pseudo");
  h.Add("bad name", "1");
  h.Add("", "empty name");
  // A line break or NUL in the value drops the whole field; cutting it at the break would send
  // something the handler did not set.
  h.Add("X-Split", "a\r\nb: c");
  h.Add("X-Nul", std::string("a\0b", 3));
  h.Add("Set-Cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Add("X-Empty", "");

  // The hint counts the fields before filtering, so it may exceed what the block ends up holding.
  OutgoingBlock block(h.size());
  block.Status(204);
  block.Fields(h);
  const List want = {{":status", "204"},       {"content-type", "text/plain"},
                     {"x-already-lower", "1"}, {"x-trimmed", "padded"},
                     {"set-cookie", "a=1"},    {"set-cookie", "b=2"},
                     {"x-empty", ""}};
  EXPECT_EQ(entries(block), want);
  EXPECT_EQ(block.ListSize(), listSize(want));
}

TEST(H2OutgoingBlock, StatusAndServerFields) {
  Header none;
  struct Case {
    int status;
    const char* digits;
  } cases[] = {{100, "100"}, {200, "200"}, {302, "302"}, {404, "404"}, {999, "999"}};
  for (const auto& c : cases) {
    OutgoingBlock block(0);
    block.Status(c.status);
    block.Fields(none);
    std::string date = "Fri, 01 Jan 2027 00:00:00 GMT";
    block.Extra("date", date);
    date.assign(date.size(), 'x');  // the block keeps its own copy
    // Needs more than 32 bits, so a narrowed length would change the digits.
    block.ExtraNumber("content-length", 1234567890123);
    const List want = {{":status", c.digits},
                       {"date", "Fri, 01 Jan 2027 00:00:00 GMT"},
                       {"content-length", "1234567890123"}};
    EXPECT_EQ(entries(block), want) << c.status;
  }
}

// The server adds Date and Content-Length only when the handler's fields
// carry none, even one dropped for its value.
TEST(H2OutgoingBlock, NotesDateAndContentLength) {
  // date and length tell whether the fields carried that name, whatever became of the value: a
  // Content-Length dropped for its line break still counts. Names match whole and without regard
  // to case, so X-Date and Content-Lengths do not.
  struct Case {
    List fields;
    bool date;
    bool length;
  } cases[] = {
      {{{"Content-Type", "text/plain"}}, false, false},
      {{{"DATE", "Fri, 01 Jan 2027 00:00:00 GMT"}}, true, false},
      {{{"Content-Length", "5"}}, false, true},
      {{{"content-length", "5\r\nx: y"}, {"Date", "x\n"}}, true, true},
      {{{"X-Date", "1"}, {"Content-Lengths", "5"}}, false, false},
  };
  for (const auto& c : cases) {
    Header h;
    for (const auto& [n, v] : c.fields) h.Add(n, v);
    OutgoingBlock block(h.size());
    block.Fields(h);
    EXPECT_EQ(block.HasDate(), c.date) << c.fields.front().first;
    EXPECT_EQ(block.HasContentLength(), c.length) << c.fields.front().first;
  }
}

// Past the room a block keeps in itself, entries and lowered names go to the
// heap; every pointer handed to the encoder must stay valid.
TEST(H2OutgoingBlock, ManyAndLongFieldsStayIntact) {
  Header h;
  List want = {{":status", "200"}};
  for (int i = 0; i < 40; ++i) {
    // The last round gives a 283-byte name and a 197-byte value, so lengths run from a few bytes
    // to several hundred.
    std::string name = "X-Field-" + std::to_string(i) + std::string(i * 7, 'N');
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = std::string(i * 5, 'v') + std::to_string(i);
    h.Add(name, value);
    want.emplace_back(lower, value);
  }
  // With a hint of 0 the block learns nothing of the 40 fields in advance and has to grow while it
  // holds earlier entries.
  for (std::size_t hint : {h.size(), std::size_t{0}}) {
    OutgoingBlock block(hint);
    block.Status(200);
    block.Fields(h);
    // The 600-byte temporary is gone after this statement, so the block must have copied it.
    block.Extra("date", std::string(600, 'd'));
    List got = entries(block);
    List expected = want;
    expected.emplace_back("date", std::string(600, 'd'));
    EXPECT_EQ(got, expected) << "hint " << hint;
    EXPECT_EQ(block.ListSize(), listSize(expected));
  }
}

}  // namespace
