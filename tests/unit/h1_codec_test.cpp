/*
 * Feeds literal bytes to the HTTP/1 codec and checks what comes back, in both directions. Request
 * and response heads are parsed into a status, a consumed count and fields; the framing and
 * keep-alive tests then run on heads parsed the same way, so a break in the parser shows there as
 * well. Chunked bodies go through a decoder that keeps its state between feeds, and the writers
 * are compared with the exact bytes they append. Small helpers start each parse with a new scan
 * state; one test instead carries that state across calls, as a growing buffer needs.
 */
#include "platform/http1/h1_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::http1 {
namespace {

// Each call begins with a new HeadScan, so nothing learned from one text leaks into the next.
// Parsing a growing buffer needs the scan kept between calls, which this helper cannot do.
ParseResult parseRequest(std::string_view bytes, RequestHead& head,
                         std::size_t limit = kMaxHeadBytes) {
  HeadScan scan;
  return ParseRequestHead(bytes, head, scan, limit);
}

TEST(H1RequestHead, ParsesFieldsAndLeavesPipelinedBytes) {
  // The empty line ahead of the request line is skipped yet still counted in consumed, or the
  // substr below would not begin exactly at the second GET. The padded value loses spaces and tabs
  // at both ends, and keeps the space between its two words.
  std::string bytes =
      "\r\nGET /a%20b?x=1 HTTP/1.1\r\nHost: example.com:80\r\nX-Empty:\r\n"
      "X-Pad:  \t spaced value \t\r\n\r\nGET /next HTTP/1.1\r\n";
  RequestHead head;
  auto r = parseRequest(bytes, head);
  ASSERT_EQ(r.status, ParseStatus::kComplete);
  EXPECT_EQ(bytes.substr(r.consumed), "GET /next HTTP/1.1\r\n");
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/a%20b?x=1");
  EXPECT_EQ(head.versionMinor, 1);
  // ASSERT rather than EXPECT, because the lines below index the fields and would read past the
  // end if fewer had been parsed.
  ASSERT_EQ(head.fields.size(), 3u);
  EXPECT_EQ(head.fields[0].name, "Host");
  EXPECT_EQ(head.fields[0].value, "example.com:80");
  EXPECT_EQ(head.fields[1].value, "");
  EXPECT_EQ(head.fields[2].value, "spaced value");
}

TEST(H1RequestHead, ValuesKeepObsTextAndLoseOuterSpace) {
  // Mixes bare LF with CRLF line ends, both of which a request head may use. A needs no space
  // after its colon, C is nothing but tabs and becomes empty, and D splits at its first colon, so
  // the later one stays in the value.
  std::string bytes = "GET / HTTP/1.1\nA:v\nB: \xff\xfe \t\nC:\t\t\r\nD: x : y\n\n";
  RequestHead head;
  ASSERT_EQ(parseRequest(bytes, head).status, ParseStatus::kComplete);
  ASSERT_EQ(head.fields.size(), 4u);
  EXPECT_EQ(head.fields[0].value, "v");
  EXPECT_EQ(head.fields[1].value, "\xff\xfe");
  EXPECT_EQ(head.fields[2].value, "");
  EXPECT_EQ(head.fields[3].name, "D");
  EXPECT_EQ(head.fields[3].value, "x : y");
}

// Values are scanned eight bytes at a time: a byte that ends or spoils a
// value counts at every place in and between those words, up to the last
// line of the head.
TEST(H1RequestHead, EveryPlaceOfAValueByteCounts) {
  // 0x1f lies just below the space and 0x7f just below 0x80, so a range check that is off by one
  // accepts or refuses the wrong byte. Tab, space and bytes from 0x80 may stand in a value; the
  // other three spoil the head.
  for (char c : {'\t', '\x01', '\x7f', '\x80', '\x1f', ' '}) {
    const bool allowed = c == '\t' || c == '\x80' || c == ' ';
    // 21 bytes are two words of eight and five over, so the odd byte lands in full words as well
    // as in the remainder.
    for (std::size_t at = 0; at < 21; ++at) {
      std::string value(21, 'v');
      value[at] = c;
      // The value is in the last field line, so few bytes follow it: four with CRLF, only two with
      // bare LF. A scan by words has to stay correct that close to the end of the input.
      for (const char* end : {"\r\n\r\n", "\n\n"}) {
        std::string bytes = "GET / HTTP/1.1\r\nA: " + value + end;
        RequestHead head;
        auto r = parseRequest(bytes, head);
        ASSERT_EQ(r.status, allowed ? ParseStatus::kComplete : ParseStatus::kMalformed)
            << int(c) << " at " << at;
        if (!allowed) continue;
        // With a tab at 0 or 20 the parsed value is 20 bytes of 'v'; at 1 to 19 the tab is inside
        // and stays. 0x80 is not white space, so it is kept at the ends too.
        std::string want = value;
        // White space at either end is not part of the value.
        if ((at == 0 || at == 20) && c != '\x80') want.erase(at, 1);
        EXPECT_EQ(head.fields[0].value, want) << int(c) << " at " << at;
      }
    }
  }
}

TEST(H1RequestHead, ByteByByteMatchesWhole) {
  std::string bytes = "POST / HTTP/1.0\nA: 1\nB: 2\n\n";
  RequestHead head;
  HeadScan scan;
  // The same head and scan serve every prefix, from 0 bytes to 26 of the 27. The last one ends
  // after B's line feed and still lacks the blank line, so it is incomplete. Finding exactly two
  // fields afterwards shows that the earlier attempts left no duplicates behind.
  for (std::size_t n = 0; n < bytes.size(); ++n)
    ASSERT_EQ(ParseRequestHead(std::string_view(bytes).substr(0, n), head, scan).status,
              ParseStatus::kIncomplete)
        << n;
  auto r = ParseRequestHead(bytes, head, scan);
  ASSERT_EQ(r.status, ParseStatus::kComplete);
  EXPECT_EQ(r.consumed, bytes.size());
  EXPECT_EQ(head.versionMinor, 0);
  ASSERT_EQ(head.fields.size(), 2u);
  EXPECT_EQ(head.fields[1].value, "2");
}

TEST(H1RequestHead, Refusals) {
  struct Case {
    const char* name;
    std::string bytes;
    ParseStatus want;
  };
  // A version of the right shape but the wrong number, such as HTTP/2.0, is kBadVersion; one of
  // the wrong shape, such as HTTP/1.10, is kMalformed. The NUL case passes its length, 16 bytes of
  // request line and 10 after it, because a string built from the bare literal would stop at the
  // NUL.
  const std::vector<Case> cases = {
      {"no version", "GET /\r\n\r\n", ParseStatus::kMalformed},
      {"lower-case version", "GET / http/1.1\r\n\r\n", ParseStatus::kMalformed},
      {"two-digit minor", "GET / HTTP/1.10\r\n\r\n", ParseStatus::kMalformed},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", ParseStatus::kMalformed},
      {"trailing space", "GET / HTTP/1.1 \r\n\r\n", ParseStatus::kMalformed},
      {"method not a token", "G(T / HTTP/1.1\r\n\r\n", ParseStatus::kMalformed},
      {"control byte in target", std::string("GET /\x01 HTTP/1.1\r\n\r\n"),
       ParseStatus::kMalformed},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", ParseStatus::kBadVersion},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", ParseStatus::kBadVersion},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", ParseStatus::kMalformed},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", ParseStatus::kMalformed},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", ParseStatus::kMalformed},
      {"obs-fold", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", ParseStatus::kMalformed},
      {"space before first field", "GET / HTTP/1.1\r\n A: b\r\n\r\n", ParseStatus::kMalformed},
      {"bare CR in value", "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", ParseStatus::kMalformed},
      {"bare CR in request line", "GET /\r HTTP/1.1\r\n\r\n", ParseStatus::kMalformed},
      {"NUL in value", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 26),
       ParseStatus::kMalformed},
      {"DEL in value", "GET / HTTP/1.1\r\nA: b\x7f\r\n\r\n", ParseStatus::kMalformed},
      {"lone CR before request line", "\rGET / HTTP/1.1\r\n\r\n", ParseStatus::kMalformed},
      {"tab before colon", "GET / HTTP/1.1\r\nHost\t: a\r\n\r\n", ParseStatus::kMalformed},
      {"CR in name", "GET / HTTP/1.1\r\nHo\rst: a\r\n\r\n", ParseStatus::kMalformed},
      {"control byte ending a value", "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n",
       ParseStatus::kMalformed},
      {"CR CR LF", "GET / HTTP/1.1\r\nA: b\r\r\n\r\n", ParseStatus::kMalformed},
  };
  for (const auto& c : cases) {
    RequestHead head;
    EXPECT_EQ(parseRequest(c.bytes, head).status, c.want) << c.name;
  }
}

// None of the three texts has its blank line yet. The first two are refused on the request line
// alone, so a caller need not wait for the rest of a hopeless head; the third has a good request
// line and is merely incomplete.
TEST(H1RequestHead, BrokenRequestLineIsReportedBeforeTheHeadEnds) {
  RequestHead head;
  EXPECT_EQ(parseRequest("GET / HTTP/3.0\r\nHost: a\r\n", head).status, ParseStatus::kBadVersion);
  EXPECT_EQ(parseRequest("GARBAGE\r\nHost: a\r\n", head).status, ParseStatus::kMalformed);
  EXPECT_EQ(parseRequest("GET / HTTP/1.1\r\nHost: a\r\n", head).status, ParseStatus::kIncomplete);
}

TEST(H1RequestHead, SizeLimit) {
  std::string line = "GET / HTTP/1.1\r\nX: ";
  std::string head = line + std::string(100, 'a') + "\r\n\r\n";
  RequestHead parsed;
  // The limit is inclusive and counts the closing blank line: this head is 19 + 100 + 4 = 123
  // bytes, accepted at a limit of 123 and too large at 122.
  EXPECT_EQ(parseRequest(head, parsed, head.size()).status, ParseStatus::kComplete);
  EXPECT_EQ(parseRequest(head, parsed, head.size() - 1).status, ParseStatus::kTooLarge);
  // No blank line within the limit: too large, not incomplete.
  std::string open = line + std::string(200, 'a');
  EXPECT_EQ(parseRequest(open, parsed, 100).status, ParseStatus::kTooLarge);
  // Empty lines before the request line count towards the limit, so a peer sending nothing but
  // line feeds is cut off instead of being skipped over forever.
  EXPECT_EQ(parseRequest(std::string(200, '\n'), parsed, 100).status, ParseStatus::kTooLarge);
}

TEST(H1Framing, Requests) {
  struct Case {
    std::string fields;
    int minor;
    BodyKind kind;
    std::int64_t length;
    FramingError error;
  };
  // In the rows that expect an error, kind and length are placeholders that the loop does not
  // compare. A length of 0 gives kNone rather than a kLength of 0. Twenty nines exceed the largest
  // 64-bit signed value, which has 19 digits. Chunked is refused in HTTP/1.0, and refused beside a
  // Content-Length, where a response is treated differently.
  const std::vector<Case> cases = {
      {"", 1, BodyKind::kNone, 0, FramingError::kNone},
      {"Content-Length: 0\r\n", 1, BodyKind::kNone, 0, FramingError::kNone},
      {"Content-Length: 12\r\n", 0, BodyKind::kLength, 12, FramingError::kNone},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 1, BodyKind::kLength, 5, FramingError::kNone},
      {"Content-Length: 5, 5\r\n", 1, BodyKind::kLength, 5, FramingError::kNone},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 1, BodyKind::kNone, 0,
       FramingError::kMalformed},
      {"Content-Length: 5, 6\r\n", 1, BodyKind::kNone, 0, FramingError::kMalformed},
      {"Content-Length: -1\r\n", 1, BodyKind::kNone, 0, FramingError::kMalformed},
      {"Content-Length: +5\r\n", 1, BodyKind::kNone, 0, FramingError::kMalformed},
      {"Content-Length:\r\n", 1, BodyKind::kNone, 0, FramingError::kMalformed},
      {"Content-Length: 99999999999999999999\r\n", 1, BodyKind::kNone, 0, FramingError::kMalformed},
      {"Transfer-Encoding: chunked\r\n", 1, BodyKind::kChunked, -1, FramingError::kNone},
      {"Transfer-Encoding: CHUNKED\r\n", 1, BodyKind::kChunked, -1, FramingError::kNone},
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 1, BodyKind::kNone, 0,
       FramingError::kMalformed},
      {"Transfer-Encoding: chunked\r\n", 0, BodyKind::kNone, 0, FramingError::kMalformed},
      {"Transfer-Encoding: gzip, chunked\r\n", 1, BodyKind::kNone, 0, FramingError::kUnsupported},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 1, BodyKind::kNone, 0,
       FramingError::kUnsupported},
      {"Transfer-Encoding: identity\r\n", 1, BodyKind::kNone, 0, FramingError::kUnsupported},
      {"Transfer-Encoding: \r\n", 1, BodyKind::kNone, 0, FramingError::kUnsupported},
  };
  for (const auto& c : cases) {
    // Each fields text ends its own lines, so the last CRLF here is the blank line that closes the
    // head. The version is built from one character, so minor must be a single digit.
    std::string bytes =
        std::string("POST / HTTP/1.") + char('0' + c.minor) + "\r\n" + c.fields + "\r\n";
    RequestHead head;
    ASSERT_EQ(parseRequest(bytes, head).status, ParseStatus::kComplete) << c.fields;
    Framing f = RequestFraming(head);
    EXPECT_EQ(f.error, c.error) << c.fields;
    if (c.error == FramingError::kNone) {
      EXPECT_EQ(f.kind, c.kind) << c.fields;
      EXPECT_EQ(f.length, c.length) << c.fields;
    }
  }
}

TEST(H1Framing, KeepAlive) {
  // The status is checked with EXPECT because ASSERT returns without a value, which does not
  // compile in a lambda that returns bool.
  auto alive = [](int minor, std::string fields) {
    std::string bytes = std::string("GET / HTTP/1.") + char('0' + minor) + "\r\n" + fields + "\r\n";
    RequestHead head;
    HeadScan scan;
    EXPECT_EQ(ParseRequestHead(bytes, head, scan).status, ParseStatus::kComplete);
    return KeepAlive(head.versionMajor, head.versionMinor, head.fields);
  };
  // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay. The close
  // option is found as a later member of the list and in another letter case.
  EXPECT_TRUE(alive(1, ""));
  EXPECT_FALSE(alive(1, "Connection: foo, Close\r\n"));
  EXPECT_FALSE(alive(0, ""));
  EXPECT_TRUE(alive(0, "Connection: keep-alive\r\n"));
}

// The parser takes a span of writable characters, so the caller passes a string of its own, not a
// literal, and should not count on its bytes staying as they were.
ParseResult parseResponse(std::string& bytes, ResponseHead& head) {
  HeadScan scan;
  return ParseResponseHead(std::span<char>(bytes.data(), bytes.size()), head, scan);
}

TEST(H1ResponseHead, ParsesStatusReasonAndFoldsObsFold) {
  std::string bytes =
      "HTTP/1.1 404 Not Found\r\nX-Long: one  \r\n  two\r\n\tthree\r\nB: c\r\n\r\nbody";
  ResponseHead head;
  // X-Long spans three lines, the second continued after spaces and the third after a tab. Joining
  // them must not shift consumed, which still has to point at "body" in the original string.
  auto r = parseResponse(bytes, head);
  ASSERT_EQ(r.status, ParseStatus::kComplete);
  EXPECT_EQ(bytes.substr(r.consumed), "body");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.reason, "Not Found");
  ASSERT_EQ(head.fields.size(), 2u);
  EXPECT_EQ(head.fields[0].name, "X-Long");
  // Folded lines join with spaces and no line break survives.
  EXPECT_EQ(head.fields[0].value.find_first_of("\r\n"), std::string_view::npos);
  // Only the start and the end of the joined value are checked, so how many spaces stand between
  // the parts is left open.
  EXPECT_EQ(head.fields[0].value.substr(0, 3), "one");
  EXPECT_EQ(head.fields[0].value.substr(head.fields[0].value.size() - 5), "three");
  EXPECT_EQ(head.fields[1].value, "c");

  // A status line may end right after the code, with no reason and no space. The head is the one
  // used above, so the empty reason also shows that "Not Found" was not carried over.
  std::string bare = "HTTP/1.0 200\r\n\r\n";
  ASSERT_EQ(parseResponse(bare, head).status, ParseStatus::kComplete);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.reason, "");
  EXPECT_EQ(head.versionMinor, 0);
}

TEST(H1ResponseHead, Refusals) {
  // The loop variable is a string by value: each literal is copied into writable memory, which
  // parseResponse needs. The codes 099, 600 and 999 have three digits but fall outside the
  // accepted range, while 20 and 2000 have the wrong number of digits.
  for (std::string bytes :
       {"HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "HTTP/1.1 099 X\r\n\r\n",
        "HTTP/1.1 600 X\r\n\r\n", "HTTP/1.1 999 X\r\n\r\n", "HTTP/1.1  200 OK\r\n\r\n",
        "ICY 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nA b: c\r\n\r\n",
        "HTTP/1.1 200 OK\r\n folded-first: x\r\n\r\n"}) {
    ResponseHead head;
    EXPECT_EQ(parseResponse(bytes, head).status, ParseStatus::kMalformed) << bytes;
  }
}

TEST(H1ContentLength, AListOfOneRepeatedLengthIsThatLength) {
  struct Case {
    const char* value;
    std::int64_t want;
  };
  // -1 stands for a refusal, so it can never be mistaken for a length. White space around a comma
  // is ignored, but an empty member, a sign, or two numbers without a comma refuse the whole list.
  for (auto c : std::vector<Case>{{"5", 5},
                                  {"5, 5", 5},
                                  {"5,5 ,  5", 5},
                                  {"0", 0},
                                  {"5, 6", -1},
                                  {"5,", -1},
                                  {", 5", -1},
                                  {"", -1},
                                  {"+5", -1},
                                  {"5 5", -1}})
    EXPECT_EQ(ParseContentLengthList(c.value), c.want) << c.value;
}

TEST(H1Framing, Responses) {
  struct Case {
    std::string head;
    const char* method;
    BodyKind kind;
    std::int64_t length;
    FramingError error;
    bool mustClose;
  };
  // The request's method matters: the same head has a 10-byte body for GET and none for HEAD. With
  // neither length nor chunked coding the body runs until the connection closes, so mustClose is
  // set. Chunked beside a Content-Length is read as chunked, but the connection may not be used
  // again.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "GET", BodyKind::kLength, 10,
       FramingError::kNone, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n", "HEAD", BodyKind::kNone, 0, FramingError::kNone,
       false},
      {"HTTP/1.1 204 No Content\r\n", "GET", BodyKind::kNone, 0, FramingError::kNone, false},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n", "GET", BodyKind::kNone, 0,
       FramingError::kNone, false},
      {"HTTP/1.1 200 OK\r\n", "CONNECT", BodyKind::kNone, 0, FramingError::kNone, false},
      {"HTTP/1.1 200 OK\r\n", "GET", BodyKind::kUntilClose, -1, FramingError::kNone, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n", "GET", BodyKind::kChunked, -1,
       FramingError::kNone, false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n", "GET",
       BodyKind::kChunked, -1, FramingError::kNone, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n", "GET", BodyKind::kNone, 0,
       FramingError::kUnsupported, false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n", "GET", BodyKind::kNone, 0,
       FramingError::kMalformed, false},
  };
  for (const auto& c : cases) {
    std::string bytes = c.head + "\r\n";
    ResponseHead head;
    ASSERT_EQ(parseResponse(bytes, head).status, ParseStatus::kComplete) << c.head;
    Framing f = ResponseFraming(head, c.method);
    EXPECT_EQ(f.error, c.error) << c.head;
    // After an error the kind, length and mustClose of the row are placeholders, so they are not
    // compared.
    if (c.error != FramingError::kNone) continue;
    EXPECT_EQ(f.kind, c.kind) << c.head << c.method;
    EXPECT_EQ(f.length, c.length) << c.head;
    EXPECT_EQ(f.mustClose, c.mustClose) << c.head;
  }
}

// Feeds `body` to a decoder split at `split` and collects data and the
// outcome.
struct Decoded {
  ChunkedDecoder::Status status = ChunkedDecoder::Status::kOk;
  std::string data;
  // Summed over both parts, so it is an offset into the whole body and not into the part fed last.
  std::size_t consumed = 0;
};

// The decoder is the caller's, so its trailers can be read afterwards. The split must not exceed
// the body's size, since substr throws beyond it; at 0 or at the full size one part is empty and
// is never fed.
Decoded decode(ChunkedDecoder& d, std::string_view body, std::size_t split) {
  Decoded out;
  std::string_view parts[2] = {body.substr(0, split), body.substr(split)};
  for (auto part : parts) {
    // One Feed may stop before the end of its input, so the remainder is fed again after the
    // consumed bytes are dropped. This ends only if each kOk step consumes something.
    while (!part.empty()) {
      auto step = d.Feed(part);
      out.data.append(step.data);
      out.consumed += step.consumed;
      part.remove_prefix(step.consumed);
      out.status = step.status;
      // Returning at once on kDone keeps bytes behind the body from being fed, in this part or the
      // next; on kMalformed it keeps the failure from being overwritten by a later step.
      if (step.status != ChunkedDecoder::Status::kOk) return out;
    }
  }
  return out;
}

TEST(H1Chunked, DecodesAtEverySplit) {
  // The chunk size is hexadecimal: 1A is 26, the number of z's. The extension after the first size
  // is skipped and does not appear in the data.
  const std::string body = "5;ext=\"v\"\r\nhello\r\n1A\r\n" + std::string(26, 'z') +
                           "\r\n0\r\nX-Sum: 42\r\nX-Other:  b \r\n\r\nNEXT";
  // The splits fall inside sizes, line ends, data and trailers, and also within NEXT, where the
  // decoder is done before the second part would be fed.
  for (std::size_t split = 0; split <= body.size(); ++split) {
    ChunkedDecoder d;
    Decoded got = decode(d, body, split);
    ASSERT_EQ(got.status, ChunkedDecoder::Status::kDone) << split;
    EXPECT_EQ(got.data, "hello" + std::string(26, 'z')) << split;
    EXPECT_EQ(body.substr(got.consumed), "NEXT") << split;
    ASSERT_EQ(d.Trailers().size(), 2u);
    // The name is looked up in another letter case than it was sent in.
    EXPECT_EQ(*d.Trailers().Get("x-sum"), "42");
    EXPECT_EQ(*d.Trailers().Get("X-Other"), "b");
  }
}

TEST(H1Chunked, Refusals) {
  // The overflowing size is a 1 and sixteen zeros in hexadecimal, which is 2^64, one more than 64
  // bits can hold. Unlike a request head, a chunked body gets no leniency for a bare LF, neither
  // after the size nor after the data.
  const std::vector<std::string> cases = {
      "\r\n",                                      // no size
      "g\r\n",                                     // not hex
      "5 x\r\nhello\r\n0\r\n\r\n",                 // junk after the size
      "5\nhello\r\n0\r\n\r\n",                     // size line without CR
      "5\r\nhelloXX0\r\n\r\n",                     // data not followed by CRLF
      "5\r\nhello\n0\r\n\r\n",                     // data followed by LF alone
      "10000000000000000\r\n",                     // size overflows
      "0\r\nBad Name: x\r\n\r\n",                  // trailer name not a token
      "0\r\nX: a\rb\r\n\r\n",                      // bare CR in a trailer
      "1;" + std::string(5000, 'e') + "\r\n",      // size line too long
      "0\r\n" + std::string(70000, 'a') + "\r\n",  // trailer section too long
  };
  for (const auto& c : cases) {
    ChunkedDecoder d;
    EXPECT_EQ(decode(d, c, c.size()).status, ChunkedDecoder::Status::kMalformed) << c.substr(0, 30);
  }
}

TEST(H1Writers, HeadsAreSanitised) {
  http::Header h;
  // CR and LF each become one space, hence two spaces in the result, and the text after them stays
  // inside Location instead of becoming a field of its own. A field whose name is not a token is
  // left out entirely.
  h.Add("Location", "/a\r\nSet-Cookie: x");
  h.Add("Bad Name", "v");
  h.Add("X-Nul", std::string("a\0b", 3));
  std::string out;
  AppendResponseHead(out, 301, h);
  EXPECT_EQ(out,
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /a  Set-Cookie: x\r\nX-Nul: a b\r\n\r\n");

  // The writers append to what the string already holds, so it is emptied before each check.
  out.clear();
  http::Header req;
  req.Add("Host", "h");
  // In the target the same bytes are percent-encoded, not replaced by spaces, since a raw space
  // would end the target early and break the request line.
  AppendRequestHead(out, "GET", "/a b\r\nX", req);
  EXPECT_EQ(out, "GET /a%20b%0D%0AX HTTP/1.1\r\nHost: h\r\n\r\n");

  out.clear();
  AppendStatusLine(out, 200, 0);
  EXPECT_EQ(out, "HTTP/1.0 200 OK\r\n");
}

// Values are checked eight bytes at a time: a line break or NUL at any place
// in or past a word is caught, and the other low bytes pass as they are.
TEST(H1Writers, EveryPlaceOfABadByteIsSanitised) {
  // The bytes that pass are close neighbours of the replaced ones: 0x01 follows NUL, tab and 0x0b
  // surround LF, and 0x0e follows CR. A comparison that is off by one would therefore replace one
  // of them.
  for (char bad : {'\r', '\n', '\0', '\t', '\x01', '\x0b', '\x0e'}) {
    const bool replaced = bad == '\r' || bad == '\n' || bad == '\0';
    // 19 bytes are two words of eight and three over, so the remainder is covered as well.
    for (std::size_t at = 0; at < 19; ++at) {
      std::string value(19, 'v');
      value[at] = bad;
      std::string out;
      AppendField(out, "X", value);
      std::string want = value;
      if (replaced) want[at] = ' ';
      EXPECT_EQ(out, "X: " + want + "\r\n") << int(bad) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace platform::http1
