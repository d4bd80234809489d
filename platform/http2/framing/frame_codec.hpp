// HTTP/2 frame heads and the fixed frames the server writes (RFC 9113
// section 4 and 6), as plain byte work over std::string: no session state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::http2::framing {

// Turns frame fields into their big-endian wire form and back. On input, the core parses a head
// once its nine bytes are there, then waits for as many payload bytes as the head's length says.
// On output, the Put functions append to the caller's string, and the fixed frames are built from
// PutFrameHead and PutU32. A head whose length is not yet known gets placeholder bytes, which
// WriteFrameHead fills in afterwards.
enum FrameType : std::uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kPriority = 0x2,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPushPromise = 0x5,
  kPing = 0x6,
  kGoAway = 0x7,
  kWindowUpdate = 0x8,
  kContinuation = 0x9,
};

// A bit has meaning only together with the frame type: 0x1 ends the stream on DATA and HEADERS but
// acknowledges on SETTINGS and PING.
enum FrameFlag : std::uint8_t {
  kEndStream = 0x1,
  kAck = 0x1,
  kEndHeaders = 0x4,
  kPadded = 0x8,
  kPriorityFlag = 0x20,
};

enum FrameError : std::uint32_t {
  kNoError = 0x0,
  kProtocolError = 0x1,
  kInternalError = 0x2,
  kFlowControlError = 0x3,
  kStreamClosed = 0x5,
  kFrameSizeError = 0x6,
  kRefusedStream = 0x7,
  kCompressionError = 0x9,
  kEnhanceYourCalm = 0xb,
};

// Three bytes of length, one of type, one of flags and four of stream id.
constexpr std::size_t kFrameHeadSize = 9;
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct FrameHead {
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::int32_t streamId = 0;
};

inline std::uint32_t ReadU32(const char* p) {
  // Through unsigned char first: where char is signed, a byte of 0x80 would widen to 0xffffff80
  // and overwrite the higher bytes.
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Reads the 9 bytes at p.
inline FrameHead ParseFrameHead(const char* p) {
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  FrameHead h;
  // The length counts the payload without the head: bytes 00 40 00 give 16384.
  h.length = (b(0) << 16) | (b(1) << 8) | b(2);
  h.type = static_cast<std::uint8_t>(p[3]);
  h.flags = static_cast<std::uint8_t>(p[4]);
  // The top bit is reserved and ignored, so the id is never negative.
  h.streamId = static_cast<std::int32_t>(ReadU32(p + 5) & 0x7fffffffu);
  return h;
}

inline void PutU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

inline void PutFrameHead(std::string& out, std::uint32_t length, std::uint8_t type,
                         std::uint8_t flags, std::int32_t streamId) {
  // Only 24 bits travel, so length must stay below 2^24.
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  PutU32(out, static_cast<std::uint32_t>(streamId) & 0x7fffffffu);
}

// The same head written over 9 bytes already in place.
inline void WriteFrameHead(char* p, std::uint32_t length, std::uint8_t type, std::uint8_t flags,
                           std::int32_t streamId) {
  p[0] = static_cast<char>(length >> 16);
  p[1] = static_cast<char>(length >> 8);
  p[2] = static_cast<char>(length);
  p[3] = static_cast<char>(type);
  p[4] = static_cast<char>(flags);
  const auto id = static_cast<std::uint32_t>(streamId) & 0x7fffffffu;
  p[5] = static_cast<char>(id >> 24);
  p[6] = static_cast<char>(id >> 16);
  p[7] = static_cast<char>(id >> 8);
  p[8] = static_cast<char>(id);
}

inline void PutRstStream(std::string& out, std::int32_t streamId, std::uint32_t code) {
  PutFrameHead(out, 4, kRstStream, 0, streamId);
  PutU32(out, code);
}

inline void PutWindowUpdate(std::string& out, std::int32_t streamId, std::uint32_t increment) {
  PutFrameHead(out, 4, kWindowUpdate, 0, streamId);
  PutU32(out, increment & 0x7fffffffu);
}

// Sent on stream 0; streams above lastStreamId were not processed, so the client may retry them
// elsewhere.
inline void PutGoAway(std::string& out, std::int32_t lastStreamId, std::uint32_t code) {
  PutFrameHead(out, 8, kGoAway, 0, 0);
  PutU32(out, static_cast<std::uint32_t>(lastStreamId));
  PutU32(out, code);
}

}  // namespace platform::http2::framing
