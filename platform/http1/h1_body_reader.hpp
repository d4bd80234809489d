// The reader of one HTTP/1 message body, either side (the server's request
// body, the upstream client's answer body): it takes the body's framing
// (a length, chunked, or the rest of the connection), hands out body bytes
// into the caller's memory and collects the trailers of a chunked body. The
// connection's InputBuffer and Stream are the caller's and are passed to each
// read, so one reader serves any number of messages on a connection without
// allocating. Owned by the connection's task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/http/header.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/http1/h1_input_buffer.hpp"
#include "platform/io/stream.hpp"

namespace platform::http1 {

class FramedBodyReader {
 public:
  // What the caller reports, in its own words, for a broken body.
  struct Errors {
    io::ErrorCode truncated;       // the stream ended inside the body
    io::ErrorCode malformedChunk;  // the chunked framing is broken
  };

  // readAhead: how much a chunked body is read into the buffer at a time.
  FramedBodyReader(Errors errors, std::size_t readAhead) : errors_(errors), readAhead_(readAhead) {}

  // Begins the next message's body.
  void Start(const Framing& framing);

  // Reads up to into.size() body bytes, first from what `in` holds, then
  // from `stream` (straight into `into` where the framing allows). Returns 0
  // without ec at the body's end. After a failure the body is broken and is
  // not read again.
  task::Task<std::size_t> Read(InputBuffer& in, io::Stream& stream, std::span<char> into,
                               io::ErrorCode& ec);

  // The first step of Read when it need not wait: body bytes of a length-
  // or close-delimited body that `in` already holds. 0 when there are none
  // to take that way (Read then does the rest).
  std::size_t ReadBuffered(InputBuffer& in, std::span<char> into);

  bool Done() const { return done_; }
  BodyKind Kind() const { return kind_; }
  // The bytes still to come of a length-framed body.
  std::uint64_t Remaining() const { return remaining_; }
  // The trailers of a chunked body, once Done.
  http::Header TakeTrailers() { return chunked_.TakeTrailers(); }

 private:
  // Turns the end of the stream inside the body into the caller's error.
  void truncatedOnEof(io::ErrorCode& ec) const;

  Errors errors_;
  std::size_t readAhead_;
  BodyKind kind_ = BodyKind::kNone;
  std::uint64_t remaining_ = 0;
  bool done_ = true;
  ChunkedDecoder chunked_;
};

}  // namespace platform::http1
