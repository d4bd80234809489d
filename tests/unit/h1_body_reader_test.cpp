// The framed body reader over a stream in memory: every framing, with part
// of the body already buffered behind the head, fed in slices of every size
// and read in pieces of every size, to its end or to its error; bytes past
// the body are left (buffered or unread) for the next message. Each read may
// first take what is buffered without waiting, as a caller on a hot path
// does: the outcome must not change.
#include "platform/http1/h1_body_reader.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "tests/unit/memory_stream.hpp"

namespace platform::http1 {
namespace {

const io::ErrorCode kTruncated = boost::asio::error::message_size;
const io::ErrorCode kMalformed = boost::asio::error::invalid_argument;

struct Outcome {
  std::string body;
  io::ErrorCode error;
  std::string trailers;
  std::string leftover;  // the bytes past the body, buffered or not yet read
};

Outcome readAll(Framing framing, const std::string& buffered, const std::string& sent,
                std::size_t slice, std::size_t piece, bool bufferedFirst) {
  boost::asio::io_context ctx;
  memtest::Wire wire;
  wire.input = sent;
  wire.slice = slice;
  memtest::MemoryStream stream(ctx.get_executor(), wire);
  InputBuffer in;
  std::span<char> space = in.Space(InputBuffer::kInitialSize);
  buffered.copy(space.data(), buffered.size());
  in.Commit(buffered.size());
  FramedBodyReader reader({kTruncated, kMalformed}, 64);
  reader.Start(framing);
  Outcome out;
  boost::asio::co_spawn(
      ctx,
      [&]() -> task::Task<void> {
        std::string part(piece, '\0');
        while (!reader.Done()) {
          std::size_t n = bufferedFirst ? reader.ReadBuffered(in, part) : 0;
          if (n == 0) n = co_await reader.Read(in, stream, part, out.error);
          if (out.error) co_return;
          out.body.append(part.data(), n);
        }
        for (const auto& f : reader.TakeTrailers()) out.trailers += f.name + "=" + f.value + ";";
      },
      boost::asio::detached);
  ctx.run();
  out.leftover = std::string(in.View()) + wire.input.substr(wire.taken);
  return out;
}

TEST(FramedBodyReader, EveryFramingToItsEndOrItsError) {
  const Framing length{BodyKind::kLength, 11};
  const Framing chunked{BodyKind::kChunked, -1};
  const Framing untilClose{BodyKind::kUntilClose, 0};
  struct Case {
    const char* name;
    Framing framing;
    std::string buffered, sent;
    std::string body;
    io::ErrorCode error;
    std::string trailers, leftover;
  } cases[] = {
      {"length, the rest left", length, "hello", " worldGET", "hello world", {}, "", "GET"},
      {"length, the stream ends inside", length, "hel", "lo", "hello", kTruncated, "", ""},
      {"chunked with trailers",
       chunked,
       "5\r\nhel",
       "lo\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\nGET",
       "hello world",
       {},
       "X-T=1;",
       "GET"},
      {"chunked, broken size", chunked, "", "5\r\nhello\r\nzz\r\n", "hello", kMalformed, "", ""},
      {"chunked, the stream ends inside", chunked, "", "5\r\nhel", "hel", kTruncated, "", ""},
      {"until the end of the stream", untilClose, "hel", "lo world", "hello world", {}, "", ""},
      {"no body", Framing{}, "GET", "", "", {}, "", "GET"},
  };
  for (const Case& c : cases) {
    for (std::size_t slice : {1, 3, 1 << 20}) {
      for (std::size_t piece : {1, 4, 1 << 12}) {
        for (bool bufferedFirst : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", slice " + std::to_string(slice) + ", piece " +
                       std::to_string(piece) + (bufferedFirst ? ", buffered first" : ""));
          Outcome out = readAll(c.framing, c.buffered, c.sent, slice, piece, bufferedFirst);
          if (c.error) {
            // What came before the failure is a prefix of the body.
            EXPECT_EQ(c.body.rfind(out.body, 0), 0u);
          } else {
            EXPECT_EQ(out.body, c.body);
            EXPECT_EQ(out.trailers, c.trailers);
            EXPECT_EQ(out.leftover, c.leftover);
          }
          EXPECT_EQ(out.error, c.error);
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform::http1
