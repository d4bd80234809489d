/*
 * Checks the HPACK encoder by playing the client: what it writes is fed to nghttp2's own inflater
 * and must come back as the list that went in. encode() advances the encoder's dynamic table and
 * decode() the inflater's, so each block has to be decoded once, in the order it was encoded.
 * After each block the two tables must agree in size and entry count, which catches drift before
 * it garbles a later answer. A table size change goes to both sides before the next block.
 */
#include "platform/http2/framing/header_encoder.hpp"

#include "tests/unit/hpack_decode.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using hpacktest::List;
using platform::http2::framing::HeaderEncoder;

// The entries point into list's own strings, so list must outlive the use of the result.
// nghttp2_nv takes non-const pointers, hence the casts.
std::vector<nghttp2_nv> view(const List& list) {
  std::vector<nghttp2_nv> nvs;
  for (const auto& [name, value] : list)
    nvs.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  return nvs;
}

// The client's side: nghttp2's decoder, told of the table sizes the client
// announces, and the encoder that answers it.
class HeaderEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(nghttp2_hd_inflate_new(&decoder_), 0); }
  void TearDown() override { nghttp2_hd_inflate_del(decoder_); }

  // The client sends SETTINGS_HEADER_TABLE_SIZE.
  void announce(std::size_t size) {
    // Once its table is lowered, the inflater refuses a block that does not open with a size
    // update, so the encoder must hear of the same change before it writes again.
    ASSERT_EQ(nghttp2_hd_inflate_change_table_size(decoder_, size), 0);
    encoder_.SetPeerTableSize(size);
  }

  std::string encode(const List& list) {
    std::string block;
    encoder_.Encode(view(list), block);
    return block;
  }

  // Decodes block, failing the test on any decoder error; the two tables
  // must agree afterwards.
  List decode(const std::string& block) {
    std::optional<List> out = hpacktest::DecodeBlock(decoder_, block);
    if (!out) {
      // The empty list returned here also fails the caller's comparison, so a refused block is not
      // mistaken for a round trip.
      ADD_FAILURE() << "the decoder refused the block";
      return {};
    }
    EXPECT_EQ(nghttp2_hd_inflate_get_dynamic_table_size(decoder_), encoder_.TableSize());
    // nghttp2 counts the 61 entries of HPACK's static table too; the encoder counts just the
    // dynamic ones.
    EXPECT_EQ(nghttp2_hd_inflate_get_num_table_entries(decoder_), encoder_.TableEntries() + 61);
    return *out;
  }

  List roundTrip(const List& list) { return decode(encode(list)); }

  HeaderEncoder encoder_;
  nghttp2_hd_inflater* decoder_ = nullptr;
};

const List kTypical = {{":status", "200"},
                       {"server", "nginx/1.22.1"},
                       {"date", "Mon, 04 Jan 2027 18:05:00 GMT"},
                       {"content-type", "text/plain; charset=utf-8"},
                       {"content-length", "10"}};

TEST_F(HeaderEncoderTest, AnswersRoundTripAndRepeatsCostIndices) {
  std::string everyByte;
  for (int c = 1; c < 256; ++c)
    if (c != '\r' && c != '\n') everyByte.push_back(static_cast<char>(c));
  const List cases[] = {
      kTypical,
      {{":status", "203"}, {"x-own-name", ""}, {"content-type", "application/json"}},
      {{":status", "404"}, {"x-every-byte", everyByte}, {"x-no-huffman", "\xff\xfe\xfd\xfc"}},
      {{":status", "200"}, {"x-long", std::string(3500, 'a')}},  // too large to index
      {{":status", "599"}, {"vary", "accept-encoding"}, {"vary", "accept-encoding"}},
      kTypical,
  };
  // All six lists share one encoder and one inflater, so later blocks lean on entries left by
  // earlier ones.
  for (const List& list : cases) EXPECT_EQ(roundTrip(list), list);

  // Once seen, everything but the length is one byte: status, server, date
  // and type by index; the length as a literal under the static name.
  const std::string again = encode(kTypical);
  // Content-Length sits at static index 28, past the 4-bit prefix's 15, so the name takes two
  // bytes; a length byte and two bytes for "10" make five.
  EXPECT_EQ(again.size(), 4u + 5u);
  EXPECT_EQ(static_cast<unsigned char>(again[0]), 0x88);  // :status 200
  EXPECT_EQ(decode(again), kTypical);
}

TEST_F(HeaderEncoderTest, LeavesChangingAndSecretValuesOutOfTheTable) {
  const List list = {{":status", "302"},
                     {"content-length", "1234"},
                     {"etag", "\"abc\""},
                     {"location", "https://localhost/next"},
                     {"set-cookie", "session=secret"},
                     {"age", "3"}};
  const std::string block = encode(list);
  EXPECT_EQ(encoder_.TableEntries(), 1u);  // :status 302 only
  EXPECT_EQ(decode(block), list);
  // Set-Cookie goes out never-indexed (0001xxxx) under its static name (55).
  EXPECT_NE(block.find("\x1f\x28"), std::string::npos);
}

TEST_F(HeaderEncoderTest, FollowsTheTableSizeTheClientAnnounces) {
  struct Case {
    const char* what;
    std::vector<std::size_t> announced;  // between the first block and the second
    std::string starts;                  // the second block's first bytes
    std::size_t entriesAfter;
  };
  // A size update is 001 and a 5-bit prefix: 0 is 0x20; 4096 is 0x3f, then 4096 - 31 = 4065 as
  // 0xe1 0x1f; 109 is 0x3f, then 78 as 0x4e. At 109 bytes one entry survives, since server, date
  // and content-type take 50, 65 and 69 bytes with their 32 of overhead and no two fit together.
  const Case cases[] = {
      {"no table", {0}, "\x20", 0},
      {"down and up again", {0, 4096}, "\x20\x3f\xe1\x1f", 3},
      {"smaller", {64 + 32 + 13}, "\x3f\x4e", 1},
      {"larger than ours", {65536}, "\x88", 3},
      {"unchanged", {4096}, "\x88", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    // Encoder and inflater start each case together with empty tables; renewing one alone would
    // leave indices the other cannot resolve.
    encoder_ = HeaderEncoder();
    EXPECT_EQ(roundTrip(kTypical), kTypical);
    for (std::size_t size : c.announced) announce(size);
    const std::string block = encode(kTypical);
    EXPECT_EQ(block.substr(0, c.starts.size()), c.starts);
    EXPECT_EQ(decode(block), kTypical);
    EXPECT_EQ(encoder_.TableEntries(), c.entriesAfter);
  }
}

TEST_F(HeaderEncoderTest, StaysInStepWithTheDecoderOverManyAnswers) {
  std::mt19937 random(12345);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  const std::vector<std::string> names = {
      ":status",       "server",        "date",     "content-type",  "content-length",
      "cache-control", "etag",          "vary",     "last-modified", "x-request-id",
      "set-cookie",    "accept-ranges", "x-custom", "link",          "expires"};
  const std::size_t sizes[] = {0, 100, 256, 1024, 4096, 65536};
  for (int block = 0; block < 3000; ++block) {
    if (pick(20) == 0) announce(sizes[pick(std::size(sizes))]);
    List list;
    for (std::size_t n = 1 + pick(8); n > 0; --n) {
      std::string value;
      switch (pick(4)) {
        case 0:
          value = std::to_string(pick(5));  // often repeated
          break;
        case 1:
          value = std::string(pick(3000), static_cast<char>('a' + pick(26)));
          break;
        default:
          for (std::size_t len = pick(40); len > 0; --len)
            value.push_back(static_cast<char>(32 + pick(95)));
      }
      list.emplace_back(names[pick(names.size())], std::move(value));
    }
    // A block that goes wrong leaves the tables apart and spoils the later ones, so the test stops
    // at the first.
    ASSERT_EQ(roundTrip(list), list) << "block " << block;
  }
}

}  // namespace
