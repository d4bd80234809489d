/*
 * Turns the bytes of one connection into the body bytes of one message at a time. Start must run
 * before each body and sets the state that ReadBuffered and Read then share, so the two can be
 * mixed freely. Buffered bytes go out before the stream is touched, which keeps them in order.
 * Bytes past a length-framed or chunked body stay unconsumed for the next message.
 */
#include "platform/http1/h1_body_reader.hpp"

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cstring>

namespace platform::http1 {

namespace asio = boost::asio;

void FramedBodyReader::Start(const Framing& framing) {
  kind_ = framing.kind;
  remaining_ = framing.kind == BodyKind::kLength ? static_cast<std::uint64_t>(framing.length) : 0;
  done_ = kind_ == BodyKind::kNone || (kind_ == BodyKind::kLength && remaining_ == 0);
  // Reset also clears the trailers, so those of the previous chunked body must be taken before
  // this.
  if (kind_ == BodyKind::kChunked) chunked_.Reset();
}

// A clean zero-byte read first becomes eof, and eof then becomes the caller's truncated error;
// other errors pass through unchanged.
void FramedBodyReader::truncatedOnEof(io::ErrorCode& ec) const {
  if (!ec) ec = asio::error::eof;
  if (ec == asio::error::eof) ec = errors_.truncated;
}

std::size_t FramedBodyReader::ReadBuffered(InputBuffer& in, std::span<char> into) {
  if (done_ || in.Empty() || (kind_ != BodyKind::kLength && kind_ != BodyKind::kUntilClose))
    return 0;
  std::size_t n = std::min(into.size(), in.Size());
  if (kind_ == BodyKind::kLength)
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, remaining_));
  std::memcpy(into.data(), in.View().data(), n);
  in.Consume(n);
  if (kind_ == BodyKind::kLength) {
    remaining_ -= n;
    done_ = remaining_ == 0;
  }
  return n;
}

// One coroutine for every framing (no nested reader per kind): each level
// of coroutine is a frame to allocate on every read.
task::Task<std::size_t> FramedBodyReader::Read(InputBuffer& in, io::Stream& stream,
                                               std::span<char> into, io::ErrorCode& ec) {
  ec.clear();
  if (done_ || into.empty()) co_return 0;
  switch (kind_) {
    case BodyKind::kNone:
      co_return 0;
    case BodyKind::kLength:
    case BodyKind::kUntilClose: {
      std::size_t want = into.size();
      // With 10 bytes remaining and room for 64, only 10 are asked for, so the next message's
      // bytes are not taken.
      if (kind_ == BodyKind::kLength && want > remaining_)
        want = static_cast<std::size_t>(remaining_);
      std::size_t n;
      if (!in.Empty()) {
        n = std::min(want, in.Size());
        std::memcpy(into.data(), in.View().data(), n);
        in.Consume(n);
      } else {
        // Nothing buffered: read straight into the caller's memory.
        n = co_await stream.ReadSome(into.first(want), ec);
        if (ec || n == 0) {
          // Without a length, the end of the stream is the body's regular end.
          if (kind_ == BodyKind::kUntilClose && (!ec || ec == asio::error::eof)) {
            ec.clear();
            done_ = true;
          } else {
            truncatedOnEof(ec);
          }
          co_return 0;
        }
      }
      if (kind_ == BodyKind::kLength) {
        remaining_ -= n;
        done_ = remaining_ == 0;
      }
      co_return n;
    }
    case BodyKind::kChunked:
      while (true) {
        if (in.Empty()) {
          std::size_t n = co_await stream.ReadSome(in.Space(readAhead_), ec);
          if (ec || n == 0) {
            truncatedOnEof(ec);
            co_return 0;
          }
          in.Commit(n);
        }
        // Decoded data is a slice of the input, so capping the input at into.size() keeps the copy
        // in bounds. With room for 4 and "5\r\nhello" buffered, the first pass yields "h", the
        // next read "ello".
        auto step = chunked_.Feed(in.View().substr(0, into.size()));
        std::size_t n = step.data.size();
        if (n > 0) std::memcpy(into.data(), step.data.data(), n);
        // The data points into the buffer, hence the copy before this.
        in.Consume(step.consumed);
        if (step.status == ChunkedDecoder::Status::kMalformed) {
          ec = errors_.malformedChunk;
          co_return 0;
        }
        if (step.status == ChunkedDecoder::Status::kDone) done_ = true;
        // A pass over framing bytes alone loops again, since returning 0 would signal the body's
        // end.
        if (n > 0 || done_) co_return n;
      }
  }
  co_return 0;
}

}  // namespace platform::http1
