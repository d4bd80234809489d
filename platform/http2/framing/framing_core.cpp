// The framing core: RFC 9113 frames read and written here, request header
// blocks through nghttp2's HPACK decoder, answers' through our encoder. Its
// parts (input framing, stream records, output scheduling) all change one
// connection's state, so they share this file; the byte-level frame work is
// in frame_codec.hpp.
#include "platform/http2/framing/framing_core.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "platform/http2/framing/frame_codec.hpp"
#include "platform/http2/framing/header_encoder.hpp"
#include "platform/http2/h2_exchange.hpp"
#include "platform/http2/h2_limits.hpp"
#include "platform/http2/handler_slots.hpp"
#include "platform/http2/outgoing_block.hpp"
#include "platform/http2/spare_allocator.hpp"
#include "platform/memory/loop_allocator.hpp"
#include "platform/memory/shelf_sweep.hpp"

namespace platform::http2::framing {

namespace asio = boost::asio;

namespace {

// Our SETTINGS_MAX_FRAME_SIZE (the default, never raised) and the largest
// frame we send whatever the client accepts: one TLS record each.
constexpr std::uint32_t kMaxFrame = 16384;
// Control frames (SETTINGS and PING acknowledgements, resets) queued for a
// client that does not read, before the connection is ended as a flood.
constexpr std::size_t kMaxControlQueue = 64 * 1024;
constexpr std::uint32_t kMaxControlFrames = 1000;
// Entries in one SETTINGS frame.
constexpr std::size_t kMaxSettingsEntries = 32;
constexpr std::int64_t kMaxWindow = 0x7fffffff;

// One open stream: its exchange and the flow-control state around it.
struct Stream {
  std::shared_ptr<Exchange> exchange;
  std::int64_t sendWindow = 0;
  std::int64_t recvWindow = 0;
  std::uint32_t unacked = 0;  // bytes read by the handler, not yet given back
  bool dataReady = false;     // the answer has body bytes (or its end) to frame
  bool endSent = false;
};

class FramingCore final : public SessionCore, public std::enable_shared_from_this<FramingCore> {
 public:
  FramingCore(http::Handler& handler, asio::any_io_executor executor, std::string remoteAddr,
              const Limits& limits)
      : executor_(std::move(executor)),
        remoteAddr_(std::move(remoteAddr)),
        limits_(limits),
        slots_(handler, executor_, limits.maxConcurrentStreams) {}
  ~FramingCore() override { freeCoders(); }

  bool Feed(std::span<const char> bytes) override;
  void Drain(std::string& out, std::size_t limit) override;
  bool WantRead() const override { return !failed_ && !ended_ && !closing_; }
  bool WantWrite() const override;
  bool Idle() const override { return open_.empty(); }
  void Quiet() override;
  void OnOutput(std::function<void()> wake) override { wake_ = std::move(wake); }
  void End() override;
  bool GoAwayIfIdle() override;

  void SubmitInformational(Exchange& exchange, int status) override;
  void SubmitFinal(Exchange& exchange) override;
  void ResumeData(Exchange& exchange) override;
  void ConsumeStream(std::int32_t streamId, std::size_t bytes) override;
  void ResetStream(std::int32_t streamId, std::uint32_t errorCode) override;

 private:
  bool begin();
  void freeCoders();
  bool coders();
  void output() {
    if (wake_) wake_();
  }
  // A connection error: GOAWAY with the code, then nothing more is read.
  void fail(std::uint32_t code);
  bool frame(const FrameHead& head, std::span<const char> payload);
  void onData(const FrameHead& head, std::span<const char> payload);
  void onHeaders(const FrameHead& head, std::span<const char> payload);
  void onContinuation(const FrameHead& head, std::span<const char> payload);
  void onSettings(const FrameHead& head, std::span<const char> payload);
  void onPing(const FrameHead& head, std::span<const char> payload);
  void pingAcknowledged(std::span<const char> payload);
  void onWindowUpdate(const FrameHead& head, std::span<const char> payload);
  void onRstStream(const FrameHead& head, std::span<const char> payload);
  void headerBlock(std::int32_t streamId, std::span<const char> block, bool endStream);
  bool inflate(std::span<const char> block, Stream* stream, bool trailers);
  void headComplete(Stream& stream, bool endStream);
  void closedStreamFrame(std::int32_t streamId);
  void resetByUs(std::int32_t streamId) {
    resetByUs_[resetNext_] = streamId;
    resetNext_ = (resetNext_ + 1) % resetByUs_.size();
  }
  // Whether the client has opened the stream, now or before: its ids are
  // odd, and the server opens none of its own, so an even id stays idle.
  bool opened(std::int32_t streamId) const {
    return streamId > 0 && (streamId & 1) && streamId <= highestStream_;
  }
  Stream* find(std::int32_t streamId);
  void close(std::int32_t streamId);
  void control(std::string_view frameBytes);
  void encode(OutgoingBlock& list, std::int32_t streamId, bool endStream, std::string& out);
  std::size_t answerHeadLimit() const { return std::min(peerMaxHeaderList_, kAnswerHeadLimit); }
  bool frameData(Stream& stream, std::string& out);

  asio::any_io_executor executor_;
  std::string remoteAddr_;
  Limits limits_;
  std::function<void()> wake_;

  HeaderEncoder encoder_;
  nghttp2_hd_inflater* inflater_ = nullptr;

  // Input: the preface bytes matched so far, then whole frames; a frame cut
  // by the end of a read waits here (at most one frame's bytes).
  std::size_t prefaceSeen_ = 0;
  bool settingsSeen_ = false;
  std::string partial_;
  // A header block spread over CONTINUATION frames.
  std::string block_;
  std::int32_t blockStream_ = 0;
  bool blockEndStream_ = false;
  std::uint32_t blockFrames_ = 0;

  // Output: control frames and header blocks in order; DATA is framed from
  // the streams when drained.
  std::string control_;
  std::uint32_t controlQueued_ = 0;  // control frames since the last drain

  // From the loop's block pool: a quiet session gives the list back, and
  // each busy spell grows it again.
  std::vector<Stream, memory::LoopAllocator<Stream>> open_;
  HandlerSlots slots_;
  std::int32_t highestStream_ = 0;
  std::uint32_t closedStreamFrames_ = 0;
  // The last streams reset from this side while the client could still be
  // sending: what it sent before it knew is dropped without an answer.
  std::array<std::int32_t, 16> resetByUs_{};
  std::size_t resetNext_ = 0;
  // PINGs sent to learn when the client has seen an early answer.
  std::uint64_t pingsSent_ = 0;
  std::uint32_t emptyDataRun_ = 0;
  double resetTokens_ = 1000.0;
  std::chrono::steady_clock::time_point resetRefill_ = std::chrono::steady_clock::now();

  std::int64_t connSendWindow_ = 65535;
  std::int64_t connRecvWindow_ = 65535;
  std::uint32_t connUnacked_ = 0;
  std::int64_t peerInitialWindow_ = 65535;
  std::uint32_t peerMaxFrame_ = kMaxFrame;
  std::size_t peerMaxHeaderList_ = static_cast<std::size_t>(-1);

  bool begun_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool closing_ = false;   // GOAWAY queued: read nothing more
  bool goneAway_ = false;  // the client's GOAWAY: no new stream
};

// ---- Session life ----

bool FramingCore::begin() {
  begun_ = true;
  std::string& out = control_;
  const std::pair<std::uint16_t, std::uint32_t> settings[] = {
      {0x3, limits_.maxConcurrentStreams},
      {0x4, limits_.streamWindow},
      {0x6, limits_.maxHeaderListSize},
      {0x9, 1},  // no RFC 7540 priorities
  };
  PutFrameHead(out, static_cast<std::uint32_t>(6 * std::size(settings)), kSettings, 0, 0);
  for (const auto& [id, value] : settings) {
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id));
    PutU32(out, value);
  }
  if (limits_.connectionWindow > 65535) {
    PutWindowUpdate(out, 0, limits_.connectionWindow - 65535);
    connRecvWindow_ = limits_.connectionWindow;
  }
  return true;
}

bool FramingCore::coders() {
  if (inflater_) return true;
  // Made at the first header block: a connection that never asks holds
  // no decoder table (the encoder's fills as answers go out).
  if (nghttp2_hd_inflate_new(&inflater_) != 0) {
    inflater_ = nullptr;
    return false;
  }
  return true;
}

void FramingCore::freeCoders() {
  if (inflater_) nghttp2_hd_inflate_del(std::exchange(inflater_, nullptr));
}

bool FramingCore::WantWrite() const {
  if (failed_ || ended_) return false;
  if (!control_.empty()) return true;
  if (closing_) return false;
  return std::any_of(open_.begin(), open_.end(), [](const Stream& s) { return s.dataReady; });
}

void FramingCore::Quiet() {
  // The loop's shelves are trimmed once its connections stay quiet.
  memory::SweepShelvesSoon([&] { return executor_; });
  // Nothing of a quiet connection's buffers is needed before its next byte.
  if (partial_.empty()) std::string().swap(partial_);
  if (block_.empty()) std::string().swap(block_);
  if (control_.empty()) std::string().swap(control_);
  if (open_.empty()) decltype(open_)().swap(open_);
  slots_.Shrink();
}

void FramingCore::End() {
  if (ended_) return;
  ended_ = true;
  wake_ = nullptr;
  auto open = std::move(open_);
  slots_.Close();
  for (auto& s : open) {
    s.exchange->Reset();
    if (s.exchange->taskRunning)
      asio::post(executor_, [exchange = std::move(s.exchange)] { exchange->Cancel(); });
  }
  freeCoders();
}

bool FramingCore::GoAwayIfIdle() {
  if (!begun_ || failed_ || ended_ || closing_ || !open_.empty()) return false;
  PutGoAway(control_, highestStream_, kNoError);
  closing_ = true;
  output();
  return true;
}

void FramingCore::fail(std::uint32_t code) {
  if (closing_) return;
  PutGoAway(control_, highestStream_, code);
  closing_ = true;
}

void FramingCore::control(std::string_view frameBytes) {
  if (control_.size() > kMaxControlQueue || ++controlQueued_ > kMaxControlFrames) {
    // The client does not read what it asks for: no GOAWAY would reach it,
    // so the connection just ends.
    failed_ = true;
    return;
  }
  control_.append(frameBytes);
}

// ---- Input ----

bool FramingCore::Feed(std::span<const char> bytes) {
  if (failed_ || ended_) return false;
  if (closing_) return true;
  if (!begun_) begin();
  while (prefaceSeen_ < kClientPreface.size() && !bytes.empty()) {
    if (bytes.front() != kClientPreface[prefaceSeen_]) {
      failed_ = true;
      return false;
    }
    ++prefaceSeen_;
    bytes = bytes.subspan(1);
  }
  // Frames straight from the read; only a frame the read cuts is copied.
  std::span<const char> in = bytes;
  if (!partial_.empty()) {
    partial_.append(bytes.data(), bytes.size());
    in = std::span<const char>(partial_.data(), partial_.size());
  }
  std::size_t at = 0;
  while (!closing_ && in.size() - at >= kFrameHeadSize) {
    FrameHead head = ParseFrameHead(in.data() + at);
    if (head.length > kMaxFrame) {
      fail(kFrameSizeError);
      break;
    }
    if (in.size() - at < kFrameHeadSize + head.length) break;
    if (!frame(head, in.subspan(at + kFrameHeadSize, head.length))) break;
    at += kFrameHeadSize + head.length;
  }
  if (closing_) {
    std::string().swap(partial_);
  } else if (!partial_.empty()) {
    partial_.erase(0, at);
  } else {
    partial_.assign(in.data() + at, in.size() - at);
  }
  if (failed_) return false;
  slots_.Launch(shared_from_this());
  output();
  return true;
}

bool FramingCore::frame(const FrameHead& head, std::span<const char> payload) {
  if (!settingsSeen_) {
    if (head.type != kSettings || (head.flags & kAck)) {
      fail(kProtocolError);
      return false;
    }
    settingsSeen_ = true;
  }
  if (blockStream_ != 0 && (head.type != kContinuation || head.streamId != blockStream_)) {
    fail(kProtocolError);
    return false;
  }
  switch (head.type) {
    case kData:
      onData(head, payload);
      break;
    case kHeaders:
      onHeaders(head, payload);
      break;
    case kContinuation:
      onContinuation(head, payload);
      break;
    case kSettings:
      onSettings(head, payload);
      break;
    case kPing:
      onPing(head, payload);
      break;
    case kWindowUpdate:
      onWindowUpdate(head, payload);
      break;
    case kRstStream:
      onRstStream(head, payload);
      break;
    case kPriority:
      // Priorities are not used, but the frame is still checked.
      if (payload.size() != 5) {
        fail(kFrameSizeError);
      } else if (head.streamId == 0 || static_cast<std::int32_t>(ReadU32(payload.data()) &
                                                                 0x7fffffffu) == head.streamId) {
        fail(kProtocolError);
      }
      break;
    case kGoAway:
      // The last stream id and the error code are mandatory.
      if (head.streamId != 0) {
        fail(kProtocolError);
      } else if (payload.size() < 8) {
        fail(kFrameSizeError);
      } else {
        goneAway_ = true;
      }
      break;
    case kPushPromise:
      fail(kProtocolError);
      break;
    default:
      break;  // unknown frame types are ignored
  }
  return !closing_;
}

// Strips the padding of a DATA or HEADERS payload; false when it is longer
// than the frame.
bool unpad(const FrameHead& head, std::span<const char>& payload) {
  if (!(head.flags & kPadded)) return true;
  if (payload.empty()) return false;
  const std::size_t pad = static_cast<unsigned char>(payload[0]);
  if (pad >= payload.size()) return false;
  payload = payload.subspan(1, payload.size() - 1 - pad);
  return true;
}

void FramingCore::onData(const FrameHead& head, std::span<const char> payload) {
  if (!opened(head.streamId)) {
    fail(kProtocolError);
    return;
  }
  const std::uint32_t counted = head.length;
  connRecvWindow_ -= counted;
  if (connRecvWindow_ < 0) {
    fail(kFlowControlError);
    return;
  }
  // The connection window is given back at once: only stream windows hold
  // back a client whose handler reads slowly.
  connUnacked_ += counted;
  if (connUnacked_ >= limits_.connectionWindow / 2) {
    PutWindowUpdate(control_, 0, connUnacked_);
    connRecvWindow_ += connUnacked_;
    connUnacked_ = 0;
  }
  if (!unpad(head, payload)) {
    fail(kProtocolError);
    return;
  }
  const bool endStream = head.flags & kEndStream;
  if (payload.empty() && !endStream) {
    if (++emptyDataRun_ > limits_.maxEmptyDataFrames) {
      fail(kEnhanceYourCalm);
      return;
    }
  } else if (!payload.empty()) {
    emptyDataRun_ = 0;
  }
  Stream* s = find(head.streamId);
  if (!s) {
    closedStreamFrame(head.streamId);
    return;
  }
  Exchange& ex = *s->exchange;
  if (ex.InState() != Ingress::kBody) {
    // DATA before the head is complete or after the client ended.
    ResetStream(head.streamId, ex.InState() == Ingress::kDone ? kStreamClosed : kProtocolError);
    return;
  }
  s->recvWindow -= counted;
  if (s->recvWindow < 0) {
    ResetStream(head.streamId, kFlowControlError);
    return;
  }
  // Padding is nobody's to read: its share of the window comes back now.
  s->unacked += counted - static_cast<std::uint32_t>(payload.size());
  if (!payload.empty() && !ex.PushBody(payload)) {
    ResetStream(head.streamId, kProtocolError);
    return;
  }
  if (endStream) {
    if (!ex.EndOfRequest()) {
      ResetStream(head.streamId, kProtocolError);
      return;
    }
    if (s->endSent) close(head.streamId);
  }
}

void FramingCore::onHeaders(const FrameHead& head, std::span<const char> payload) {
  if (head.streamId == 0) {
    fail(kProtocolError);
    return;
  }
  if (!unpad(head, payload)) {
    fail(kProtocolError);
    return;
  }
  if (head.flags & kPriorityFlag) {
    if (payload.size() < 5) {
      fail(kFrameSizeError);
      return;
    }
    if (static_cast<std::int32_t>(ReadU32(payload.data()) & 0x7fffffffu) == head.streamId) {
      fail(kProtocolError);
      return;
    }
    payload = payload.subspan(5);
  }
  const bool endStream = head.flags & kEndStream;
  if (head.flags & kEndHeaders) {
    headerBlock(head.streamId, payload, endStream);
    return;
  }
  if (payload.size() > limits_.maxHeaderListSize) {
    fail(kEnhanceYourCalm);
    return;
  }
  block_.assign(payload.data(), payload.size());
  blockStream_ = head.streamId;
  blockEndStream_ = endStream;
  blockFrames_ = 1;
}

void FramingCore::onContinuation(const FrameHead& head, std::span<const char> payload) {
  if (blockStream_ == 0) {
    fail(kProtocolError);
    return;
  }
  // The compressed block of an honest client is no larger than the decoded
  // list it advertised room for.
  if (++blockFrames_ > kMaxHeaderBlockFrames ||
      block_.size() + payload.size() > limits_.maxHeaderListSize) {
    fail(kEnhanceYourCalm);
    return;
  }
  block_.append(payload.data(), payload.size());
  if (!(head.flags & kEndHeaders)) return;
  const std::int32_t id = std::exchange(blockStream_, 0);
  std::string block = std::move(block_);
  block_.clear();
  headerBlock(id, block, blockEndStream_);
}

void FramingCore::headerBlock(std::int32_t streamId, std::span<const char> block, bool endStream) {
  if (!coders()) {
    fail(kInternalError);
    return;
  }
  if (Stream* s = find(streamId)) {
    Exchange& ex = *s->exchange;
    // Only trailers may follow the head, and they end the stream: a block
    // after the client's end is for a stream half closed on its side.
    if (ex.InState() != Ingress::kBody) {
      if (inflate(block, nullptr, false))
        ResetStream(streamId, ex.InState() == Ingress::kDone ? kStreamClosed : kProtocolError);
      return;
    }
    ex.BeginTrailers();
    if (!inflate(block, s, true)) return;
    if (!endStream || ex.Trailers()->Finish() != HeadVerdict::kOk || !ex.EndOfRequest()) {
      ResetStream(streamId, kProtocolError);
      return;
    }
    if (s->endSent) close(streamId);
    return;
  }
  if (!(streamId & 1) || streamId <= highestStream_) {
    // The table must still see the block, whatever becomes of the stream.
    if (!inflate(block, nullptr, false)) return;
    if (streamId == highestStream_) {
      closedStreamFrame(streamId);
    } else {
      fail(kProtocolError);
    }
    return;
  }
  highestStream_ = streamId;
  if (goneAway_ || open_.size() >= limits_.maxConcurrentStreams) {
    if (inflate(block, nullptr, false)) {
      std::string rst;
      PutRstStream(rst, streamId, kRefusedStream);
      control(rst);
      resetByUs(streamId);
    }
    return;
  }
  Stream& s = open_.emplace_back();
  s.exchange = std::allocate_shared<Exchange>(SpareAllocator<Exchange>(), *this, streamId, limits_);
  s.sendWindow = peerInitialWindow_;
  s.recvWindow = limits_.streamWindow;
  if (!inflate(block, &s, false)) return;
  headComplete(open_.back(), endStream);
}

bool FramingCore::inflate(std::span<const char> block, Stream* stream, bool trailers) {
  auto in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
    if (rv < 0) {
      fail(kCompressionError);
      return false;
    }
    in += rv;
    left -= static_cast<std::size_t>(rv);
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) && stream) {
      std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      if (trailers) {
        stream->exchange->Trailers()->AddField(name, value);
      } else {
        stream->exchange->Head().AddField(name, value);
      }
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater_);
      return true;
    }
    if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) {
      fail(kCompressionError);
      return false;
    }
  }
}

void FramingCore::headComplete(Stream& stream, bool endStream) {
  if (!stream.exchange->CompleteHead(endStream, remoteAddr_)) {
    ResetStream(stream.exchange->Id(), kProtocolError);
    return;
  }
  slots_.Admit(stream.exchange);
}

void FramingCore::closedStreamFrame(std::int32_t streamId) {
  if (std::find(resetByUs_.begin(), resetByUs_.end(), streamId) != resetByUs_.end()) return;
  if (++closedStreamFrames_ > kMaxClosedStreamFrames) {
    fail(kStreamClosed);
    return;
  }
  std::string rst;
  PutRstStream(rst, streamId, kStreamClosed);
  control(rst);
}

void FramingCore::onSettings(const FrameHead& head, std::span<const char> payload) {
  if (head.streamId != 0) {
    fail(kProtocolError);
    return;
  }
  if (head.flags & kAck) {
    if (!payload.empty()) fail(kFrameSizeError);
    return;
  }
  if (payload.size() % 6 != 0) {
    fail(kFrameSizeError);
    return;
  }
  // Each entry may touch every open stream's window: a frame of thousands
  // is a flood, not a configuration.
  if (payload.size() / 6 > kMaxSettingsEntries) {
    fail(kEnhanceYourCalm);
    return;
  }
  for (std::size_t at = 0; at < payload.size(); at += 6) {
    const auto id = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[at]) << 8) |
                                               static_cast<unsigned char>(payload[at + 1]));
    const std::uint32_t value = ReadU32(payload.data() + at + 2);
    switch (id) {
      case 0x1:  // HEADER_TABLE_SIZE
        encoder_.SetPeerTableSize(value);
        break;
      case 0x2:  // ENABLE_PUSH
        if (value > 1) return fail(kProtocolError);
        break;
      case 0x4: {  // INITIAL_WINDOW_SIZE
        if (value > kMaxWindow) return fail(kFlowControlError);
        const std::int64_t delta = static_cast<std::int64_t>(value) - peerInitialWindow_;
        peerInitialWindow_ = value;
        for (Stream& s : open_) {
          s.sendWindow += delta;
          if (s.sendWindow > kMaxWindow) return fail(kFlowControlError);
        }
        break;
      }
      case 0x5:  // MAX_FRAME_SIZE
        if (value < 16384 || value > 16777215) return fail(kProtocolError);
        peerMaxFrame_ = std::min(value, kMaxFrame);
        break;
      case 0x6:  // MAX_HEADER_LIST_SIZE
        peerMaxHeaderList_ = value;
        break;
      default:
        break;
    }
  }
  std::string ack;
  PutFrameHead(ack, 0, kSettings, kAck, 0);
  control(ack);
}

void FramingCore::onPing(const FrameHead& head, std::span<const char> payload) {
  if (head.streamId != 0) return fail(kProtocolError);
  if (payload.size() != 8) return fail(kFrameSizeError);
  if (head.flags & kAck) {
    pingAcknowledged(payload);
    return;
  }
  std::string pong;
  PutFrameHead(pong, 8, kPing, kAck, 0);
  pong.append(payload.data(), payload.size());
  control(pong);
}

void FramingCore::pingAcknowledged(std::span<const char> payload) {
  std::uint64_t seq = 0;
  for (char b : payload) seq = (seq << 8) | static_cast<std::uint8_t>(b);
  std::vector<std::int32_t> stopping;
  for (const Stream& s : open_)
    if (s.exchange->lingerPing != 0 && s.exchange->lingerPing <= seq)
      stopping.push_back(s.exchange->Id());
  for (std::int32_t id : stopping) ResetStream(id, kNoError);
}

void FramingCore::onWindowUpdate(const FrameHead& head, std::span<const char> payload) {
  if (payload.size() != 4) return fail(kFrameSizeError);
  const std::int64_t increment = ReadU32(payload.data()) & 0x7fffffffu;
  if (head.streamId == 0) {
    if (increment == 0) return fail(kProtocolError);
    connSendWindow_ += increment;
    if (connSendWindow_ > kMaxWindow) return fail(kFlowControlError);
    return;
  }
  if (!opened(head.streamId)) return fail(kProtocolError);
  Stream* s = find(head.streamId);
  if (!s) return;
  if (increment == 0) return ResetStream(head.streamId, kProtocolError);
  s->sendWindow += increment;
  if (s->sendWindow > kMaxWindow) ResetStream(head.streamId, kFlowControlError);
}

void FramingCore::onRstStream(const FrameHead& head, std::span<const char> payload) {
  if (!opened(head.streamId)) return fail(kProtocolError);
  if (payload.size() != 4) return fail(kFrameSizeError);
  // Streams opened and reset at once cost a handler start each and never
  // count against the stream limit: a burst of 1000, then 33 a second.
  const auto now = std::chrono::steady_clock::now();
  resetTokens_ = std::min(
      1000.0, resetTokens_ + 33.0 * std::chrono::duration<double>(now - resetRefill_).count());
  resetRefill_ = now;
  if ((resetTokens_ -= 1.0) < 0) return fail(kEnhanceYourCalm);
  close(head.streamId);
}

// ---- Streams ----

Stream* FramingCore::find(std::int32_t streamId) {
  for (Stream& s : open_)
    if (s.exchange->Id() == streamId) return &s;
  return nullptr;
}

void FramingCore::close(std::int32_t streamId) {
  auto it = std::find_if(open_.begin(), open_.end(),
                         [&](const Stream& s) { return s.exchange->Id() == streamId; });
  if (it == open_.end()) return;
  std::shared_ptr<Exchange> keep = std::move(it->exchange);
  *it = std::move(open_.back());
  open_.pop_back();
  keep->Reset();
  if (keep->taskRunning) asio::post(executor_, [keep = std::move(keep)] { keep->Cancel(); });
}

// ---- Output ----

void FramingCore::encode(OutgoingBlock& list, std::int32_t streamId, bool endStream,
                         std::string& out) {
  // Encoded in place behind room for the frame head, which is written once
  // the block's size is known; a block too large for one frame (rare) is
  // framed again from a copy, with CONTINUATION.
  const std::size_t head = out.size();
  out.append(kFrameHeadSize, '\0');
  encoder_.Encode(std::span<const nghttp2_nv>(list.data(), list.size()), out);
  const std::size_t size = out.size() - head - kFrameHeadSize;
  std::uint8_t flags = endStream ? kEndStream : 0;
  if (size <= peerMaxFrame_) {
    WriteFrameHead(out.data() + head, static_cast<std::uint32_t>(size), kHeaders,
                   static_cast<std::uint8_t>(flags | kEndHeaders), streamId);
    return;
  }
  thread_local std::string scratch;
  scratch.assign(out, head + kFrameHeadSize, size);
  out.resize(head);
  std::string_view block(scratch);
  std::uint8_t type = kHeaders;
  do {
    std::string_view piece = block.substr(0, peerMaxFrame_);
    block.remove_prefix(piece.size());
    PutFrameHead(out, static_cast<std::uint32_t>(piece.size()), type,
                 static_cast<std::uint8_t>(flags | (block.empty() ? kEndHeaders : 0)), streamId);
    out.append(piece);
    type = kContinuation;
    flags = 0;
  } while (!block.empty());
}

void FramingCore::SubmitInformational(Exchange& exchange, int status) {
  if (!inflater_ || closing_ || ended_) return;
  OutgoingBlock list(exchange.HeaderMap().size());
  list.Status(status);
  list.Fields(exchange.HeaderMap());
  if (list.ListSize() > answerHeadLimit()) return;
  encode(list, exchange.Id(), false, control_);
  output();
}

void FramingCore::SubmitFinal(Exchange& exchange) {
  Stream* s = find(exchange.Id());
  if (!s || !inflater_ || closing_ || ended_) {
    exchange.Reset();
    return;
  }
  std::optional<OutgoingBlock> list;
  exchange.FinalHead(list, answerHeadLimit());
  const bool body = exchange.HasBodyToSend();
  encode(*list, exchange.Id(), !body, control_);
  exchange.Submitted();
  if (body) {
    s->dataReady = true;
  } else {
    exchange.EndStreamSent();
    s->endSent = true;
  }
  output();
}

void FramingCore::ResumeData(Exchange& exchange) {
  if (Stream* s = find(exchange.Id()); s && exchange.TakeDeferred()) s->dataReady = true;
  output();
}

void FramingCore::ConsumeStream(std::int32_t streamId, std::size_t bytes) {
  Stream* s = find(streamId);
  if (!s || closing_) return;
  s->unacked += static_cast<std::uint32_t>(bytes);
  if (s->unacked < limits_.streamWindow / 2) return;
  PutWindowUpdate(control_, streamId, s->unacked);
  s->recvWindow += s->unacked;
  s->unacked = 0;
  output();
}

void FramingCore::ResetStream(std::int32_t streamId, std::uint32_t errorCode) {
  if (!begun_ || ended_) return;
  std::string rst;
  PutRstStream(rst, streamId, errorCode);
  control(rst);
  if (find(streamId)) resetByUs(streamId);
  close(streamId);
  output();
}

// One DATA frame (or the trailers) of a stream into out; false when the
// stream has nothing it may send now.
bool FramingCore::frameData(Stream& s, std::string& out) {
  Exchange& ex = *s.exchange;
  if (ex.OutState() == Egress::kReset) {
    s.dataReady = false;
    return false;
  }
  const std::int64_t window =
      std::min<std::int64_t>({s.sendWindow, connSendWindow_, std::int64_t{peerMaxFrame_}});
  if (std::size_t direct = ex.DirectBytes()) {
    if (window <= 0) return false;
    const std::size_t n = std::min(direct, static_cast<std::size_t>(window));
    // Head and payload stay one piece, so the TLS layer seals them into one
    // record.
    PutFrameHead(out, static_cast<std::uint32_t>(n), kData, 0, ex.Id());
    std::span<const char> piece = ex.TakeDirect(n);
    out.append(piece.data(), piece.size());
    s.sendWindow -= static_cast<std::int64_t>(n);
    connSendWindow_ -= static_cast<std::int64_t>(n);
    return true;
  }
  thread_local char scratch[kMaxFrame];
  bool end = false;
  const std::size_t n = ex.PullBody(
      std::span<char>(scratch, static_cast<std::size_t>(std::max<std::int64_t>(window, 0))), end);
  if (n == 0 && !end) {
    // Nothing queued: the handler's next write or its return resumes it,
    // unless it is the window that is shut.
    if (window > 0) {
      ex.Deferred();
      s.dataReady = false;
    }
    return false;
  }
  const bool trailers = end && !ex.TrailerMap().empty();
  if (n > 0 || !trailers) {
    PutFrameHead(out, static_cast<std::uint32_t>(n), kData, end && !trailers ? kEndStream : 0,
                 ex.Id());
    out.append(scratch, n);
    s.sendWindow -= static_cast<std::int64_t>(n);
    connSendWindow_ -= static_cast<std::int64_t>(n);
  }
  if (!end) return true;
  if (trailers) {
    OutgoingBlock list(ex.TrailerMap().size());
    list.Fields(ex.TrailerMap());
    if (list.ListSize() > answerHeadLimit()) {
      // Trailers the client cannot take: the stream ends visibly incomplete.
      PutRstStream(out, ex.Id(), kInternalError);
      s.dataReady = false;
      ex.Reset();
      return true;
    }
    encode(list, ex.Id(), true, out);
  }
  s.dataReady = false;
  s.endSent = true;
  ex.EndStreamSent();
  return true;
}

void FramingCore::Drain(std::string& out, std::size_t limit) {
  if (failed_ || ended_ || !begun_) return;
  controlQueued_ = 0;
  if (out.empty()) {
    out.swap(control_);
  } else {
    out += control_;
    control_.clear();
  }
  if (!closing_) {
    // One frame per stream per round, so that one large answer does not
    // hold back the others.
    for (bool progress = true; progress && out.size() < limit;) {
      progress = false;
      for (std::size_t i = 0; i < open_.size() && out.size() < limit; ++i)
        if (open_[i].dataReady && frameData(open_[i], out)) progress = true;
    }
  }
  // Streams whose answer has ended: closed once the client ended too. A
  // client still sending is asked to stop (RST_STREAM NO_ERROR) once a PING
  // sent after the answer comes back: until then the stream stays open on
  // our side, so that what the client sent before it knew is still checked
  // as on any open stream. One PING, after every answer of this round.
  bool pinged = false;
  for (std::size_t i = 0; i < open_.size();) {
    Stream& s = open_[i];
    Exchange& ex = *s.exchange;
    const Ingress in = ex.InState();
    const bool done = ex.OutState() == Egress::kReset ||
                      (s.endSent && (in == Ingress::kDone || in == Ingress::kReset));
    if (!done) {
      if (s.endSent && ex.lingerPing == 0) {
        if (!pinged) {
          pinged = true;
          std::uint64_t seq = ++pingsSent_;
          PutFrameHead(out, 8, kPing, 0, 0);
          char data[8];
          for (int b = 7; b >= 0; --b, seq >>= 8) data[b] = static_cast<char>(seq & 0xff);
          out.append(data, sizeof data);
        }
        ex.lingerPing = pingsSent_;
      }
      ++i;
      continue;
    }
    close(ex.Id());
  }
}

}  // namespace

std::shared_ptr<SessionCore> NewFramingCore(http::Handler& handler, asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits) {
  return std::make_shared<FramingCore>(handler, std::move(executor), std::move(remoteAddr), limits);
}

}  // namespace platform::http2::framing
