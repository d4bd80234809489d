// The protocol core over nghttp2. Its callbacks, the stream bookkeeping and
// the frame judge all read and change one session's state, so they share
// this file; the pure pieces sit beside it (frame_watch, h2_request_check,
// session_memory, h2_exchange).
#include "platform/http2/nghttp2_core.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <vector>

#include "platform/http2/frame_watch.hpp"
#include "platform/http2/h2_exchange.hpp"
#include "platform/http2/h2_limits.hpp"
#include "platform/http2/handler_slots.hpp"
#include "platform/http2/outgoing_block.hpp"
#include "platform/http2/session_memory.hpp"
#include "platform/http2/spare_allocator.hpp"
#include "platform/memory/loop_allocator.hpp"

namespace platform::http2 {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kNoError = 0x0;
constexpr std::uint32_t kProtocolError = 0x1;
constexpr std::uint32_t kInternalError = 0x2;
constexpr std::uint32_t kStreamClosed = 0x5;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

class Nghttp2Core;

Nghttp2Core* self(void* userData) {
  return static_cast<Nghttp2Core*>(userData);
}

class Nghttp2Core final : public SessionCore,
                          public sessionmem::QuietMember,
                          public std::enable_shared_from_this<Nghttp2Core> {
 public:
  Nghttp2Core(http::Handler& handler, asio::any_io_executor executor, std::string remoteAddr,
              const Limits& limits);
  ~Nghttp2Core() override { free(); }

  bool Feed(std::span<const char> bytes) override;
  void Drain(std::string& out, std::size_t limit) override;
  bool WantRead() const override {
    return !failed_ && !ended_ && (!ng_ || nghttp2_session_want_read(ng_));
  }
  bool WantWrite() const override { return ng_ && !failed_ && nghttp2_session_want_write(ng_); }
  bool Idle() const override { return open_.empty(); }
  void Quiet() override;
  // From the loop's sweep: still quiet, so the pages go.
  void ReleaseIfQuiet() override;
  void OnOutput(std::function<void()> wake) override { wake_ = std::move(wake); }
  void End() override;
  bool GoAwayIfIdle() override;

  void SubmitInformational(Exchange& exchange, int status) override;
  void SubmitFinal(Exchange& exchange) override;
  void ResumeData(Exchange& exchange) override;
  void ConsumeStream(std::int32_t streamId, std::size_t bytes) override;
  void ResetStream(std::int32_t streamId, std::uint32_t errorCode) override;

  // nghttp2 callbacks land here.
  int beginHeaders(const nghttp2_frame* frame);
  void field(const nghttp2_frame* frame, std::string_view name, std::string_view value);
  void frameReceived(const nghttp2_frame* frame);
  void dataChunk(std::int32_t streamId, std::span<const char> bytes);
  void streamClosed(std::int32_t streamId);
  void frameSent(const nghttp2_frame* frame);
  void frameNotSent(const nghttp2_frame* frame);
  ssize_t readBody(Exchange& exchange, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);
  int sendData(Exchange& exchange, const std::uint8_t* frameHead, std::size_t length);

 private:
  Exchange* find(std::int32_t streamId) const;
  // The stream's exchange is going: find must not hand it out.
  void forget(std::int32_t streamId);
  void headComplete(Exchange& exchange, bool endStream);
  void endOfRequest(Exchange& exchange);
  void reset(Exchange& exchange, std::uint32_t errorCode);
  void cancelLater(std::shared_ptr<Exchange> exchange);
  // Wakes the writer when there is something to send.
  void output() {
    if (wake_ && (!ng_ || nghttp2_session_want_write(ng_))) wake_();
  }
  bool begin();
  void free();
  bool receive(std::span<const char> bytes);
  void judge(const FrameHead& frame);
  bool known(std::int32_t streamId) const;
  bool resetByUs(std::int32_t streamId) const;
  void onClosedStream(std::int32_t streamId);
  void terminate(std::uint32_t errorCode);
  void linger(Exchange& exchange);
  void pingAcknowledged(const nghttp2_frame* frame);
  std::size_t answerHeadLimit() const;

  asio::any_io_executor executor_;
  std::string remoteAddr_;
  Limits limits_;
  nghttp2_session* ng_ = nullptr;
  // Every nghttp2 call that may touch the frame buffer (receiving, sending,
  // freeing) restores it first.
  sessionmem::Pages pages_;
  std::function<void()> wake_;
  // What Drain fills, while it runs.
  std::string* out_ = nullptr;
  using ExchangeList =
      std::vector<std::shared_ptr<Exchange>, memory::LoopAllocator<std::shared_ptr<Exchange>>>;
  // The last exchange find handed out, and its stream (0 for none).
  mutable std::int32_t lastId_ = 0;
  mutable Exchange* last_ = nullptr;
  // Exchanges of open streams; nghttp2's stream user data points at them.
  ExchangeList open_;
  // Handlers start once nghttp2 has returned.
  HandlerSlots slots_;
  std::uint32_t emptyDataRun_ = 0;
  // What the stream states need beyond nghttp2's, which keeps no closed
  // stream: client stream ids only grow, so every id up to the highest seen
  // that nghttp2 does not know is closed.
  FrameWatch watch_;
  std::int32_t highestStream_ = 0;
  // The last streams reset from this side while the client could still be
  // sending: frames it sent before it knew are ignored.
  std::array<std::int32_t, 16> resetByUs_{};
  std::size_t resetNext_ = 0;
  std::uint32_t closedStreamFrames_ = 0;
  std::uint32_t blockFrames_ = 0;
  std::size_t blockBytes_ = 0;
  // PINGs sent to learn when the client has seen an early answer.
  std::uint64_t pingsSent_ = 0;
  bool pingQueued_ = false;
  bool failed_ = false;
  bool ended_ = false;
  bool quiet_ = false;   // quiet since the last byte in or out
  bool listed_ = false;  // waits in the loop's sweep
};

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  return self(userData)->beginHeaders(frame);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLen,
             const uint8_t* value, size_t valueLen, uint8_t, void* userData) {
  self(userData)->field(frame, std::string_view(reinterpret_cast<const char*>(name), nameLen),
                        std::string_view(reinterpret_cast<const char*>(value), valueLen));
  return 0;
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  self(userData)->frameReceived(frame);
  return 0;
}

int onDataChunk(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data, size_t len,
                void* userData) {
  self(userData)->dataChunk(streamId,
                            std::span<const char>(reinterpret_cast<const char*>(data), len));
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
  self(userData)->streamClosed(streamId);
  return 0;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  self(userData)->frameSent(frame);
  return 0;
}

int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int, void* userData) {
  self(userData)->frameNotSent(frame);
  return 0;
}

ssize_t onReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void* userData) {
  return self(userData)->readBody(*static_cast<Exchange*>(source->ptr), buf, length, flags);
}

int onSendData(nghttp2_session*, nghttp2_frame*, const uint8_t* frameHead, size_t length,
               nghttp2_data_source* source, void* userData) {
  return self(userData)->sendData(*static_cast<Exchange*>(source->ptr), frameHead, length);
}

// Callbacks and options are the same for every connection: built once.
struct Library {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
};

const Library& library() {
  static const Library lib = [] {
    Library l;
    nghttp2_session_callbacks_new(&l.callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(l.callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(l.callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(l.callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(l.callbacks, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(l.callbacks, onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(l.callbacks, onFrameSend);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(l.callbacks, onFrameNotSend);
    nghttp2_session_callbacks_set_send_data_callback(l.callbacks, onSendData);
    nghttp2_option_new(&l.option);
    // The messaging rules are ours (h2_request_check), so that refused
    // fields get their 400 answer instead of a bare stream reset.
    nghttp2_option_set_no_http_messaging(l.option, 1);
    // Windows open only as handlers read.
    nghttp2_option_set_no_auto_window_update(l.option, 1);
    nghttp2_option_set_no_closed_streams(l.option, 1);
    // Floods: queued SETTINGS and PING acknowledgements of a client that
    // does not read, oversized SETTINGS, rapid stream resets and endless
    // CONTINUATION each end the connection.
    nghttp2_option_set_max_outbound_ack(l.option, 1000);
    nghttp2_option_set_max_settings(l.option, 32);
    nghttp2_option_set_stream_reset_rate_limit(l.option, 1000, 33);
    // The header-block bound of our own (judge) ends the connection with a
    // GOAWAY; nghttp2's drops it without one, and counts a CONTINUATION
    // once per piece of input it straddles (Feed splits every frame head),
    // so it is only a backstop far above ours.
    nghttp2_option_set_max_continuations(l.option, 8 * kMaxHeaderBlockFrames);
    nghttp2_option_set_max_send_header_block_length(l.option, kAnswerHeadLimit);
    return l;
  }();
  return lib;
}

Nghttp2Core::Nghttp2Core(http::Handler& handler, asio::any_io_executor executor,
                         std::string remoteAddr, const Limits& limits)
    : executor_(std::move(executor)),
      remoteAddr_(std::move(remoteAddr)),
      limits_(limits),
      slots_(handler, executor_, limits.maxConcurrentStreams) {}

void Nghttp2Core::free() {
  pages_.Restore();
  if (nghttp2_session* s = std::exchange(ng_, nullptr)) nghttp2_session_del(s);
}

void Nghttp2Core::Quiet() {
  if (!ng_ || !open_.empty()) return;
  quiet_ = true;
  if (listed_) return;
  listed_ = true;
  asio::use_service<sessionmem::QuietSweep>(asio::query(executor_, asio::execution::context))
      .Add(weak_from_this(), executor_, limits_.quietRelease);
}

void Nghttp2Core::ReleaseIfQuiet() {
  listed_ = false;
  // Only with nothing queued: the frame buffer then holds no byte that is
  // still to go out.
  if (quiet_ && ng_ && !ended_ && open_.empty() && !nghttp2_session_want_write(ng_))
    pages_.Release();
}

bool Nghttp2Core::begin() {
  const Library& lib = library();
  // nghttp2 keeps its own copy of this record.
  nghttp2_mem mem{&pages_, sessionmem::Malloc, sessionmem::Free, sessionmem::Calloc,
                  sessionmem::Realloc};
  if (nghttp2_session_server_new3(&ng_, lib.callbacks, this, lib.option, &mem) != 0) {
    ng_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.maxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, limits_.streamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.maxHeaderListSize},
      {NGHTTP2_SETTINGS_NO_RFC7540_PRIORITIES, 1},
  };
  nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (limits_.connectionWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0,
                                          static_cast<int32_t>(limits_.connectionWindow));
  return true;
}

bool Nghttp2Core::Feed(std::span<const char> bytes) {
  if (failed_ || ended_) return false;
  if (!ng_ && !begin()) {
    failed_ = true;
    return false;
  }
  pages_.Restore();
  quiet_ = false;
  // Each frame is judged once its head is known and every frame before it
  // has been processed: the byte completing the head waits until then.
  std::size_t fed = 0;
  for (std::size_t at = 0; at < bytes.size() && nghttp2_session_want_read(ng_);) {
    FrameWatch::Step step = watch_.Next(bytes.subspan(at));
    at += step.consumed;
    if (!step.head) break;
    if (!receive(bytes.subspan(fed, at - 1 - fed))) return false;
    fed = at - 1;
    judge(*step.head);
  }
  if (!receive(bytes.subspan(fed))) return false;
  slots_.Launch(shared_from_this());
  output();
  return true;
}

bool Nghttp2Core::receive(std::span<const char> bytes) {
  if (bytes.empty()) return true;
  ssize_t rv =
      nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    failed_ = true;
    return false;
  }
  return true;
}

bool Nghttp2Core::known(std::int32_t streamId) const {
  return nghttp2_session_find_stream(ng_, streamId) != nullptr;
}

bool Nghttp2Core::resetByUs(std::int32_t streamId) const {
  return std::find(resetByUs_.begin(), resetByUs_.end(), streamId) != resetByUs_.end();
}

void Nghttp2Core::terminate(std::uint32_t errorCode) {
  nghttp2_session_terminate_session(ng_, errorCode);
}

void Nghttp2Core::judge(const FrameHead& frame) {
  const std::int32_t id = frame.streamId;
  const bool fromClient = id > 0 && (id & 1);
  switch (frame.type) {
    case NGHTTP2_HEADERS:
      blockFrames_ = 1;
      blockBytes_ = frame.length;
      if (!fromClient) return;
      if (id > highestStream_) {
        highestStream_ = id;
        return;
      }
      if (known(id) || resetByUs(id)) return;
      // Below the highest id there is no telling a stream that was used
      // from one skipped over; either way a new stream may not open there.
      if (id < highestStream_) {
        terminate(kProtocolError);
      } else {
        onClosedStream(id);
      }
      return;
    case NGHTTP2_CONTINUATION:
      ++blockFrames_;
      blockBytes_ += frame.length;
      // The compressed block of an honest client is no larger than the
      // decoded list it advertised room for.
      if (blockFrames_ > kMaxHeaderBlockFrames || blockBytes_ > limits_.maxHeaderListSize)
        terminate(kEnhanceYourCalm);
      return;
    case NGHTTP2_DATA:
      if (fromClient && id <= highestStream_ && !known(id) && !resetByUs(id)) onClosedStream(id);
      return;
    case NGHTTP2_PRIORITY:
      // Priorities are not used, but a PRIORITY frame is still checked as
      // RFC 9113 section 5.3.1 and 6.3 say.
      if (id == 0 || frame.dependency == id) terminate(kProtocolError);
      return;
    default:
      return;
  }
}

void Nghttp2Core::onClosedStream(std::int32_t streamId) {
  if (++closedStreamFrames_ > kMaxClosedStreamFrames) {
    terminate(kStreamClosed);
    return;
  }
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, streamId, kStreamClosed);
}

void Nghttp2Core::Drain(std::string& out, std::size_t limit) {
  if (!ng_ || failed_) return;
  pages_.Restore();
  quiet_ = false;
  out_ = &out;
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      failed_ = true;
      break;
    }
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  out_ = nullptr;
}

int Nghttp2Core::sendData(Exchange& exchange, const std::uint8_t* frameHead, std::size_t length) {
  // Only a payload read without copy comes here, and only from inside Drain.
  if (!out_) return NGHTTP2_ERR_CALLBACK_FAILURE;
  // No padding is ever asked for, so the frame is its head and the payload,
  // which goes from the handler's buffer straight to the bytes to write:
  // the frame head and its payload stay one piece, so that the TLS layer
  // seals them into one record.
  out_->append(reinterpret_cast<const char*>(frameHead), 9);
  std::span<const char> payload = exchange.TakeDirect(length);
  out_->append(payload.data(), payload.size());
  return 0;
}

void Nghttp2Core::End() {
  if (ended_) return;
  ended_ = true;
  wake_ = nullptr;
  auto open = std::move(open_);
  forget(lastId_);
  slots_.Close();
  for (auto& exchange : open) {
    exchange->Reset();
    if (exchange->taskRunning) cancelLater(exchange);
  }
  free();
}

bool Nghttp2Core::GoAwayIfIdle() {
  if (!ng_ || failed_ || ended_ || !open_.empty()) return false;
  pages_.Restore();
  quiet_ = false;
  if (nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR) != 0) return false;
  output();
  return true;
}

Exchange* Nghttp2Core::find(std::int32_t streamId) const {
  if (!ng_ || streamId <= 0) return nullptr;
  // Each field of a header block asks for the same stream.
  if (streamId == lastId_) return last_;
  auto* exchange = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(ng_, streamId));
  if (exchange) {
    lastId_ = streamId;
    last_ = exchange;
  }
  return exchange;
}

void Nghttp2Core::forget(std::int32_t streamId) {
  if (streamId != lastId_) return;
  lastId_ = 0;
  last_ = nullptr;
}

int Nghttp2Core::beginHeaders(const nghttp2_frame* frame) {
  if (!ng_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::int32_t id = frame->hd.stream_id;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto exchange = std::allocate_shared<Exchange>(SpareAllocator<Exchange>(), *this, id, limits_);
    nghttp2_session_set_stream_user_data(ng_, id, exchange.get());
    open_.push_back(std::move(exchange));
    return 0;
  }
  if (Exchange* exchange = find(id); exchange && exchange->InState() == Ingress::kBody)
    exchange->BeginTrailers();
  return 0;
}

void Nghttp2Core::field(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return;
  Exchange* exchange = find(frame->hd.stream_id);
  if (!exchange) return;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    exchange->Head().AddField(name, value);
  } else if (TrailerBlock* trailers = exchange->Trailers()) {
    trailers->AddField(name, value);
  }
}

void Nghttp2Core::frameReceived(const nghttp2_frame* frame) {
  const bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_DATA: {
      // Empty DATA frames that end nothing cost work and carry nothing.
      if (frame->hd.length == 0 && !endStream) {
        if (++emptyDataRun_ > limits_.maxEmptyDataFrames && ng_) {
          nghttp2_session_terminate_session(ng_, kEnhanceYourCalm);
          output();
          return;
        }
      } else if (frame->hd.length > 0) {
        emptyDataRun_ = 0;
      }
      Exchange* exchange = find(frame->hd.stream_id);
      if (exchange && endStream) endOfRequest(*exchange);
      return;
    }
    case NGHTTP2_HEADERS: {
      Exchange* exchange = find(frame->hd.stream_id);
      if (!exchange) return;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        headComplete(*exchange, endStream);
      } else if (TrailerBlock* trailers = exchange->Trailers()) {
        // Trailers end the stream and carry no pseudo-header.
        if (!endStream || trailers->Finish() != HeadVerdict::kOk) {
          reset(*exchange, kProtocolError);
        } else {
          endOfRequest(*exchange);
        }
      } else {
        // A second header block where none may come.
        reset(*exchange, kProtocolError);
      }
      return;
    }
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) pingAcknowledged(frame);
      return;
    default:
      return;
  }
}

void Nghttp2Core::headComplete(Exchange& exchange, bool endStream) {
  if (!exchange.CompleteHead(endStream, remoteAddr_)) {
    reset(exchange, kProtocolError);
    return;
  }
  auto it =
      std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.get() == &exchange; });
  if (it != open_.end()) slots_.Admit(*it);
}

void Nghttp2Core::endOfRequest(Exchange& exchange) {
  if (!exchange.EndOfRequest()) reset(exchange, kProtocolError);
}

void Nghttp2Core::dataChunk(std::int32_t streamId, std::span<const char> bytes) {
  if (!ng_) return;
  // The connection window is given back at once: only stream windows hold
  // back a client whose handler reads slowly.
  nghttp2_session_consume_connection(ng_, bytes.size());
  Exchange* exchange = find(streamId);
  if (!exchange) {
    nghttp2_session_consume_stream(ng_, streamId, bytes.size());
    return;
  }
  // Bytes nobody will read do not reopen the stream's window: a client
  // sending a body that is not wanted stops at what it was given, until the
  // answer tells it to stop altogether.
  if (!exchange->PushBody(bytes)) reset(*exchange, kProtocolError);
}

void Nghttp2Core::streamClosed(std::int32_t streamId) {
  Exchange* exchange = find(streamId);
  if (!exchange) return;
  forget(streamId);
  auto it =
      std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.get() == exchange; });
  if (it == open_.end()) return;
  std::shared_ptr<Exchange> keep = std::move(*it);
  *it = std::move(open_.back());
  open_.pop_back();
  if (open_.empty()) {
    open_.shrink_to_fit();
    // The writer, waiting while streams are open, ends now that none is.
    if (wake_) wake_();
  }
  keep->Reset();
  if (keep->taskRunning) cancelLater(std::move(keep));
}

void Nghttp2Core::frameSent(const nghttp2_frame* frame) {
  const std::int32_t id = frame->hd.stream_id;
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    // Still there: nghttp2 closes the stream after this call.
    nghttp2_stream* stream = nghttp2_session_find_stream(ng_, id);
    if (!stream || nghttp2_stream_get_state(stream) != NGHTTP2_STREAM_STATE_HALF_CLOSED_REMOTE) {
      resetByUs_[resetNext_] = id;
      resetNext_ = (resetNext_ + 1) % resetByUs_.size();
    }
    return;
  }
  if (frame->hd.type == NGHTTP2_PING) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) pingQueued_ = false;
    return;
  }
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return;
  Exchange* exchange = find(id);
  if (!exchange) return;
  exchange->EndStreamSent();
  if (exchange->InState() == Ingress::kBody || exchange->InState() == Ingress::kTrailers)
    linger(*exchange);
}

void Nghttp2Core::linger(Exchange& exchange) {
  // The answer is complete while the client still sends. It is asked to
  // stop (RST_STREAM NO_ERROR) once a PING sent after the answer comes back:
  // until then the stream stays open on our side, so that what the client
  // sent before it knew is still checked as on any open stream.
  if (!pingQueued_) {
    std::uint8_t data[8];
    std::uint64_t seq = ++pingsSent_;
    for (int i = 7; i >= 0; --i, seq >>= 8) data[i] = static_cast<std::uint8_t>(seq);
    if (nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, data) != 0) {
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, exchange.Id(), kNoError);
      return;
    }
    pingQueued_ = true;
  }
  exchange.lingerPing = pingsSent_;
}

void Nghttp2Core::pingAcknowledged(const nghttp2_frame* frame) {
  std::uint64_t seq = 0;
  for (std::uint8_t b : frame->ping.opaque_data) seq = (seq << 8) | b;
  for (const auto& exchange : open_) {
    if (exchange->lingerPing == 0 || exchange->lingerPing > seq) continue;
    exchange->lingerPing = 0;
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, exchange->Id(), kNoError);
  }
}

void Nghttp2Core::frameNotSent(const nghttp2_frame* frame) {
  if (frame->hd.type != NGHTTP2_HEADERS) return;
  // An informational head is optional; a final head or trailers that cannot
  // go leave the stream to end visibly incomplete, never to hang.
  const nghttp2_headers& h = frame->headers;
  if (h.nvlen > 0 &&
      std::string_view(reinterpret_cast<char*>(h.nva[0].name), h.nva[0].namelen) == ":status" &&
      h.nva[0].valuelen > 0 && h.nva[0].value[0] == '1')
    return;
  if (Exchange* exchange = find(frame->hd.stream_id)) reset(*exchange, kInternalError);
}

ssize_t Nghttp2Core::readBody(Exchange& exchange, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags) {
  if (exchange.OutState() == Egress::kReset) return NGHTTP2_ERR_DEFERRED;
  // A large write held where the handler keeps it goes out as it is; it
  // never ends the stream (its writer waits until it is sent).
  if (std::size_t direct = exchange.DirectBytes()) {
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(std::min(direct, length));
  }
  bool end = false;
  std::size_t n = exchange.PullBody(std::span<char>(reinterpret_cast<char*>(buf), length), end);
  if (end) {
    if (!exchange.TrailerMap().empty()) {
      OutgoingBlock block(exchange.TrailerMap().size());
      block.Fields(exchange.TrailerMap());
      // Trailers the client cannot take: the body goes out, then the stream
      // is reset with INTERNAL_ERROR rather than ended as if whole.
      if (block.ListSize() > answerHeadLimit())
        return n ? static_cast<ssize_t>(n) : ssize_t{NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE};
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (block.size() > 0 &&
          nghttp2_submit_trailer(ng_, exchange.Id(), block.data(), block.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    } else {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    exchange.Deferred();
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Nghttp2Core::reset(Exchange& exchange, std::uint32_t errorCode) {
  if (ng_) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, exchange.Id(), errorCode);
  exchange.Reset();
  output();
}

void Nghttp2Core::cancelLater(std::shared_ptr<Exchange> exchange) {
  asio::post(executor_, [exchange = std::move(exchange)] { exchange->Cancel(); });
}

void Nghttp2Core::SubmitInformational(Exchange& exchange, int status) {
  if (!ng_) return;
  OutgoingBlock block(exchange.HeaderMap().size());
  block.Status(status);
  block.Fields(exchange.HeaderMap());
  // An informational answer is a hint the client can do without.
  if (block.ListSize() > answerHeadLimit()) return;
  nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, exchange.Id(), nullptr, block.data(), block.size(),
                         nullptr);
  output();
}

void Nghttp2Core::SubmitFinal(Exchange& exchange) {
  if (!ng_) {
    exchange.Reset();
    return;
  }
  std::optional<OutgoingBlock> block;
  exchange.FinalHead(block, answerHeadLimit());
  nghttp2_data_provider provider{};
  provider.source.ptr = &exchange;
  provider.read_callback = onReadBody;
  int rv = nghttp2_submit_response(ng_, exchange.Id(), block->data(), block->size(),
                                   exchange.HasBodyToSend() ? &provider : nullptr);
  if (rv != 0) {
    reset(exchange, kInternalError);
    return;
  }
  exchange.Submitted();
  output();
}

std::size_t Nghttp2Core::answerHeadLimit() const {
  // Unbounded (2^32-1) unless the client said otherwise.
  const std::size_t client =
      nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE);
  return std::min(client, kAnswerHeadLimit);
}

void Nghttp2Core::ResumeData(Exchange& exchange) {
  if (!ng_) return;
  if (exchange.TakeDeferred()) nghttp2_session_resume_data(ng_, exchange.Id());
  output();
}

void Nghttp2Core::ConsumeStream(std::int32_t streamId, std::size_t bytes) {
  if (!ng_) return;
  nghttp2_session_consume_stream(ng_, streamId, bytes);
  output();
}

void Nghttp2Core::ResetStream(std::int32_t streamId, std::uint32_t errorCode) {
  if (!ng_) return;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, streamId, errorCode);
  output();
}

}  // namespace

std::shared_ptr<SessionCore> NewNghttp2Core(http::Handler& handler, asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits) {
  return std::make_shared<Nghttp2Core>(handler, std::move(executor), std::move(remoteAddr), limits);
}

}  // namespace platform::http2
