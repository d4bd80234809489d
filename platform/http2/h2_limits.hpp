// Limits both HTTP/2 cores hold a connection to, whatever the client asks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::http2 {

// The largest header list an answer may carry, whatever the client accepts:
// the encoder holds a whole header block in memory before it is framed.
constexpr std::size_t kAnswerHeadLimit = 1 << 20;
// Frames of one request header block. Clients fill their frames (16 KiB by
// default), so a full 1 MiB block takes 65; more frames than this are a
// flood of small ones.
constexpr std::uint32_t kMaxHeaderBlockFrames = 128;
// DATA or HEADERS frames on closed streams, each answered with a stream
// reset, before the connection is ended instead.
constexpr std::uint32_t kMaxClosedStreamFrames = 100;

}  // namespace platform::http2
