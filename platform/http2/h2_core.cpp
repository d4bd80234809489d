#include "platform/http2/h2_core.hpp"

#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/http/status.hpp"
#include "platform/http2/h2_exchange.hpp"

namespace platform::http2 {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kNoError = 0x0;
constexpr std::uint32_t kProtocolError = 0x1;
constexpr std::uint32_t kInternalError = 0x2;
constexpr std::uint32_t kEnhanceYourCalm = 0xb;

bool connectionSpecific(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "keep-alive" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" ||
         lowerName == "upgrade";
}

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// A header block on its way out: handler fields with lower-case names, and
// nothing HTTP/2 forbids (pseudo-headers of the handler's own, connection-
// specific fields, bytes that would end a field early).
class OutgoingBlock {
 public:
  explicit OutgoingBlock(std::size_t fields) {
    // Reserved once: nv entries point into these strings.
    names_.reserve(fields + 3);
    values_.reserve(2);
    nv_.reserve(fields + 3);
  }

  void Status(int status) {
    std::snprintf(status_, sizeof status_, "%03d", status);
    push(":status", std::string_view(status_, 3));
  }

  void Fields(const http::Header& header) {
    for (const auto& f : header) {
      std::string name = f.name;
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      std::string_view value = trimBlanks(f.value);
      if (!ValidFieldName(name) || connectionSpecific(name) || !ValidFieldValue(value)) continue;
      names_.push_back(std::move(name));
      push(names_.back(), value);
    }
  }

  void Extra(std::string_view name, std::string value) {
    values_.push_back(std::move(value));
    push(name, values_.back());
  }

  nghttp2_nv* data() { return nv_.data(); }
  std::size_t size() const { return nv_.size(); }

 private:
  void push(std::string_view name, std::string_view value) {
    nghttp2_nv nv;
    nv.name = reinterpret_cast<uint8_t*>(const_cast<char*>(name.data()));
    nv.namelen = name.size();
    nv.value = reinterpret_cast<uint8_t*>(const_cast<char*>(value.data()));
    nv.valuelen = value.size();
    nv.flags = NGHTTP2_NV_FLAG_NONE;
    nv_.push_back(nv);
  }

  char status_[8] = {};
  std::vector<std::string> names_;
  std::vector<std::string> values_;
  std::vector<nghttp2_nv> nv_;
};

// The session's memory. nghttp2 keeps one 16 KiB frame buffer per session
// for its whole life, mostly untouched on a quiet connection; from the heap
// it would land on pages other connections' reads had already made
// resident. Blocks that large get pages of their own, so a quiet session
// holds only the pages it has written. While the connection is quiet even
// those go back to the kernel: the buffer's contents mean nothing between
// frames, only the few bytes at its start (our block head and nghttp2's
// chain record) are kept aside and put back before nghttp2 looks again.
namespace sessionmem {

constexpr std::size_t kOwnPages = 16 * 1024;

struct alignas(16) BlockHead {
  std::size_t size;    // usable bytes
  std::size_t mapped;  // length of the mapping, 0 for a heap block
};

// The first own-page block of one session (its frame buffer) and, while its
// pages are given back, the bytes saved from its start. Lives in the
// session; touched on its loop thread only.
struct Pages {
  // The block head and nghttp2's buffer chain record (a link and five
  // pointers) with room to spare.
  static constexpr std::size_t kSaved = sizeof(BlockHead) + 64;

  BlockHead* block = nullptr;
  bool released = false;
  unsigned char saved[kSaved];

  void Release() {
    if (!block || released || block->mapped < kSaved) return;
    std::memcpy(saved, block, kSaved);
    if (madvise(block, block->mapped, MADV_DONTNEED) != 0) return;
    released = true;
  }
  void Restore() {
    if (!released) return;
    std::memcpy(block, saved, kSaved);
    released = false;
  }
};

void* allocate(std::size_t size, Pages* pages) {
  const std::size_t total = sizeof(BlockHead) + size;
  BlockHead* head = nullptr;
  std::size_t mapped = 0;
  if (size >= kOwnPages) {
    mapped = (total + 4095) & ~std::size_t(4095);
    void* p = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped = 0;
    } else {
      head = static_cast<BlockHead*>(p);
    }
  }
  if (!head) head = static_cast<BlockHead*>(std::malloc(total));
  if (!head) return nullptr;
  head->size = size;
  head->mapped = mapped;
  if (mapped && pages && !pages->block) pages->block = head;
  return head + 1;
}

void release(void* ptr, Pages* pages) {
  if (!ptr) return;
  BlockHead* head = static_cast<BlockHead*>(ptr) - 1;
  if (pages && pages->block == head) {
    pages->Restore();
    pages->block = nullptr;
  }
  if (head->mapped) {
    munmap(head, head->mapped);
  } else {
    std::free(head);
  }
}

Pages* pagesOf(void* user) {
  return static_cast<Pages*>(user);
}

void* onMalloc(std::size_t size, void* user) {
  return allocate(size, pagesOf(user));
}
void onFree(void* ptr, void* user) {
  release(ptr, pagesOf(user));
}
void* onCalloc(std::size_t n, std::size_t size, void* user) {
  if (size && n > SIZE_MAX / size) return nullptr;
  void* p = allocate(n * size, pagesOf(user));
  // Fresh mappings are zero already; leaving them untouched is the point.
  if (p && !(static_cast<BlockHead*>(p) - 1)->mapped) std::memset(p, 0, n * size);
  return p;
}
void* onRealloc(void* ptr, std::size_t size, void* user) {
  if (!ptr) return allocate(size, pagesOf(user));
  pagesOf(user)->Restore();
  BlockHead* head = static_cast<BlockHead*>(ptr) - 1;
  if (head->mapped && size <= head->mapped - sizeof(BlockHead)) {
    head->size = size;
    return ptr;
  }
  void* bigger = allocate(size, pagesOf(user));
  if (!bigger) return nullptr;
  std::memcpy(bigger, ptr, std::min(size, head->size));
  release(ptr, pagesOf(user));
  return bigger;
}

// nghttp2 keeps its own copy of this record.
nghttp2_mem forSession(Pages& pages) {
  return nghttp2_mem{&pages, onMalloc, onFree, onCalloc, onRealloc};
}

}  // namespace sessionmem

class Session;

// Sessions of one loop that went quiet, visited once a while to give their
// frame buffer pages back if they still are. Giving pages back at every quiet
// moment would cost a busy connection a system call, TLB shootdowns and page
// faults per burst of requests; a session quiet for a whole sweep period is
// most likely idle. One per io_context (so per loop thread); touched on that
// thread only.
class QuietSweep final : public asio::execution_context::service {
 public:
  using key_type = QuietSweep;
  static inline asio::execution_context::id id;

  explicit QuietSweep(asio::execution_context& context) : service(context) {}

  void Add(std::weak_ptr<Session> session, const asio::any_io_executor& executor,
           std::chrono::milliseconds period);

 private:
  void shutdown() override {
    listed_.clear();
    timer_.reset();
  }
  void sweep();

  std::vector<std::weak_ptr<Session>> listed_;
  std::unique_ptr<asio::steady_timer> timer_;
  bool armed_ = false;
};

Session* self(void* userData) {
  return static_cast<Session*>(userData);
}

class Session final : public Core, public std::enable_shared_from_this<Session> {
 public:
  Session(http::Handler& handler, asio::any_io_executor executor, std::string remoteAddr,
          const Limits& limits);
  ~Session() override { free(); }

  bool Feed(std::span<const char> bytes) override;
  void Drain(std::string& out, std::size_t limit) override;
  bool WantRead() const override {
    return !failed_ && !ended_ && (!ng_ || nghttp2_session_want_read(ng_));
  }
  bool WantWrite() const override { return ng_ && !failed_ && nghttp2_session_want_write(ng_); }
  bool Idle() const override { return open_.empty(); }
  void Quiet() override;
  // From the loop's sweep: still quiet, so the pages go.
  void ReleaseIfQuiet();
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
  ssize_t readBody(Exchange& exchange, std::uint8_t* buf, std::size_t length, std::uint32_t* flags);

  http::Handler& handler() { return handler_; }
  void taskEnded();

 private:
  Exchange* find(std::int32_t streamId) const;
  void headComplete(Exchange& exchange, bool endStream);
  void endOfRequest(Exchange& exchange);
  void reset(Exchange& exchange, std::uint32_t errorCode);
  void start(std::shared_ptr<Exchange> exchange);
  void spawn(std::shared_ptr<Exchange> exchange);
  void cancelLater(std::shared_ptr<Exchange> exchange);
  void output() {
    if (wake_) wake_();
  }
  bool begin();
  void free();

  http::Handler& handler_;
  asio::any_io_executor executor_;
  std::string remoteAddr_;
  Limits limits_;
  nghttp2_session* ng_ = nullptr;
  // Every nghttp2 call that may touch the frame buffer (receiving, sending,
  // freeing) restores it first.
  sessionmem::Pages pages_;
  std::function<void()> wake_;
  // Exchanges of open streams; nghttp2's stream user data points at them.
  std::vector<std::shared_ptr<Exchange>> open_;
  // Complete requests waiting for a handler slot.
  std::vector<std::shared_ptr<Exchange>> waiting_;
  std::size_t running_ = 0;
  std::uint32_t emptyDataRun_ = 0;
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

ssize_t onReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void* userData) {
  return self(userData)->readBody(*static_cast<Exchange*>(source->ptr), buf, length, flags);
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
    nghttp2_option_set_max_continuations(l.option, 8);
    return l;
  }();
  return lib;
}

Task<void> answerRefusal(Exchange& w, std::string reason) {
  auto& h = w.HeaderMap();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  ErrorCode ec;
  co_await w.WriteHeader(400, ec);
  reason += '\n';
  co_await w.Write(std::string_view(reason), ec);
}

Task<void> answerOptionsAsterisk(Exchange& w) {
  w.HeaderMap().Set("Content-Length", "0");
  ErrorCode ec;
  co_await w.WriteHeader(200, ec);
}

Task<void> answerHeaderTooLarge(Exchange& w) {
  w.HeaderMap().Set("Content-Type", "text/plain; charset=utf-8");
  ErrorCode ec;
  co_await w.WriteHeader(431, ec);
  co_await w.Write(std::string_view("431 Request Header Fields Too Large"), ec);
}

Task<void> serveExchange(Session& session, Exchange& exchange) {
  switch (exchange.disposition) {
    case Disposition::Handler:
      co_await session.handler().Serve(exchange, exchange.Request());
      break;
    case Disposition::Refuse:
      co_await answerRefusal(exchange, exchange.refusal);
      break;
    case Disposition::OptionsAsterisk:
      co_await answerOptionsAsterisk(exchange);
      break;
    case Disposition::HeaderTooLarge:
      co_await answerHeaderTooLarge(exchange);
      break;
  }
}

Task<void> runExchange(std::shared_ptr<Session> session, std::shared_ptr<Exchange> exchange) {
  // A stream reset before its task got going has nobody left to answer.
  if (exchange->OutState() != Egress::Reset) {
    try {
      co_await serveExchange(*session, *exchange);
    } catch (...) {
      // A failing handler costs its own stream, never the connection.
      exchange->Abort();
    }
  }
  exchange->ForgetCancel();
  exchange->Finish();
  exchange->taskRunning = false;
  session->taskEnded();
}

Session::Session(http::Handler& handler, asio::any_io_executor executor, std::string remoteAddr,
                 const Limits& limits)
    : handler_(handler),
      executor_(std::move(executor)),
      remoteAddr_(std::move(remoteAddr)),
      limits_(limits) {}

void Session::free() {
  pages_.Restore();
  if (nghttp2_session* s = std::exchange(ng_, nullptr)) nghttp2_session_del(s);
}

void Session::Quiet() {
  if (!ng_ || !open_.empty()) return;
  quiet_ = true;
  if (listed_) return;
  listed_ = true;
  asio::use_service<QuietSweep>(asio::query(executor_, asio::execution::context))
      .Add(weak_from_this(), executor_, limits_.quietRelease);
}

void Session::ReleaseIfQuiet() {
  listed_ = false;
  // Only with nothing queued: the frame buffer then holds no byte that is
  // still to go out.
  if (quiet_ && ng_ && !ended_ && open_.empty() && !nghttp2_session_want_write(ng_))
    pages_.Release();
}

void QuietSweep::Add(std::weak_ptr<Session> session, const asio::any_io_executor& executor,
                     std::chrono::milliseconds period) {
  listed_.push_back(std::move(session));
  if (armed_) return;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(executor);
  armed_ = true;
  timer_->expires_after(period);
  timer_->async_wait([this](ErrorCode ec) {
    armed_ = false;
    if (!ec) sweep();
  });
}

void QuietSweep::sweep() {
  auto listed = std::move(listed_);
  listed_.clear();
  for (auto& weak : listed)
    if (auto session = weak.lock()) session->ReleaseIfQuiet();
}

bool Session::begin() {
  const Library& lib = library();
  nghttp2_mem mem = sessionmem::forSession(pages_);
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

bool Session::Feed(std::span<const char> bytes) {
  if (failed_ || ended_) return false;
  if (!ng_ && !begin()) {
    failed_ = true;
    return false;
  }
  pages_.Restore();
  quiet_ = false;
  ssize_t rv =
      nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (rv < 0) {
    failed_ = true;
    return false;
  }
  output();
  return true;
}

void Session::Drain(std::string& out, std::size_t limit) {
  if (!ng_ || failed_) return;
  pages_.Restore();
  quiet_ = false;
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_, &data);
    if (n < 0) {
      failed_ = true;
      return;
    }
    if (n == 0) return;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
}

void Session::End() {
  if (ended_) return;
  ended_ = true;
  wake_ = nullptr;
  auto open = std::move(open_);
  waiting_.clear();
  for (auto& exchange : open) {
    exchange->Reset();
    if (exchange->taskRunning) cancelLater(exchange);
  }
  free();
}

bool Session::GoAwayIfIdle() {
  if (!ng_ || failed_ || ended_ || !open_.empty()) return false;
  pages_.Restore();
  quiet_ = false;
  if (nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR) != 0) return false;
  output();
  return true;
}

Exchange* Session::find(std::int32_t streamId) const {
  if (!ng_ || streamId <= 0) return nullptr;
  return static_cast<Exchange*>(nghttp2_session_get_stream_user_data(ng_, streamId));
}

int Session::beginHeaders(const nghttp2_frame* frame) {
  if (!ng_ || frame->hd.type != NGHTTP2_HEADERS) return 0;
  const std::int32_t id = frame->hd.stream_id;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto exchange = std::make_shared<Exchange>(*this, id, executor_, limits_);
    nghttp2_session_set_stream_user_data(ng_, id, exchange.get());
    open_.push_back(std::move(exchange));
    return 0;
  }
  if (Exchange* exchange = find(id); exchange && exchange->InState() == Ingress::Body)
    exchange->BeginTrailers();
  return 0;
}

void Session::field(const nghttp2_frame* frame, std::string_view name, std::string_view value) {
  if (frame->hd.type != NGHTTP2_HEADERS) return;
  Exchange* exchange = find(frame->hd.stream_id);
  if (!exchange) return;
  if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    exchange->Head().AddField(name, value);
  } else if (TrailerBlock* trailers = exchange->Trailers()) {
    trailers->AddField(name, value);
  }
}

void Session::frameReceived(const nghttp2_frame* frame) {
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
        if (!endStream || trailers->Finish() != HeadVerdict::Ok) {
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
    default:
      return;
  }
}

void Session::headComplete(Exchange& exchange, bool endStream) {
  RequestHead& head = exchange.Head();
  exchange.Request().method = head.method;
  switch (head.Finish(endStream)) {
    case HeadVerdict::Malformed:
      reset(exchange, kProtocolError);
      return;
    case HeadVerdict::TooLarge:
      exchange.disposition = Disposition::HeaderTooLarge;
      break;
    case HeadVerdict::Ok:
      if (auto reason = RefusalReason(head.fields)) {
        exchange.disposition = Disposition::Refuse;
        exchange.refusal = std::move(*reason);
      } else if (head.method == "OPTIONS" && head.path == "*") {
        exchange.disposition = Disposition::OptionsAsterisk;
      }
      if (!exchange.BuildRequest(endStream, remoteAddr_)) {
        reset(exchange, kProtocolError);
        return;
      }
      break;
  }
  exchange.HeadComplete(endStream);
  auto it =
      std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.get() == &exchange; });
  if (it != open_.end()) start(*it);
}

void Session::endOfRequest(Exchange& exchange) {
  if (!exchange.EndOfRequest()) reset(exchange, kProtocolError);
}

void Session::dataChunk(std::int32_t streamId, std::span<const char> bytes) {
  if (!ng_) return;
  // The connection window is given back at once: only stream windows hold
  // back a client whose handler reads slowly.
  nghttp2_session_consume_connection(ng_, bytes.size());
  Exchange* exchange = find(streamId);
  if (!exchange) {
    nghttp2_session_consume_stream(ng_, streamId, bytes.size());
    return;
  }
  if (!exchange->PushBody(bytes)) {
    reset(*exchange, kProtocolError);
    return;
  }
  if (!exchange->KeepsBody()) nghttp2_session_consume_stream(ng_, streamId, bytes.size());
}

void Session::streamClosed(std::int32_t streamId) {
  Exchange* exchange = find(streamId);
  if (!exchange) return;
  auto it =
      std::find_if(open_.begin(), open_.end(), [&](const auto& e) { return e.get() == exchange; });
  if (it == open_.end()) return;
  std::shared_ptr<Exchange> keep = std::move(*it);
  *it = std::move(open_.back());
  open_.pop_back();
  if (open_.empty()) open_.shrink_to_fit();
  keep->Reset();
  if (keep->taskRunning) cancelLater(std::move(keep));
}

void Session::frameSent(const nghttp2_frame* frame) {
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return;
  if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return;
  Exchange* exchange = find(frame->hd.stream_id);
  if (!exchange) return;
  exchange->EndStreamSent();
  // The answer is complete while the client still sends: ask it to stop,
  // without error.
  if (exchange->InState() == Ingress::Body || exchange->InState() == Ingress::Trailers)
    nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, exchange->Id(), kNoError);
}

ssize_t Session::readBody(Exchange& exchange, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags) {
  if (exchange.OutState() == Egress::Reset) return NGHTTP2_ERR_DEFERRED;
  bool end = false;
  std::size_t n = exchange.PullBody(std::span<char>(reinterpret_cast<char*>(buf), length), end);
  if (end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!exchange.TrailerMap().empty()) {
      OutgoingBlock block(exchange.TrailerMap().size());
      block.Fields(exchange.TrailerMap());
      if (block.size() > 0 &&
          nghttp2_submit_trailer(ng_, exchange.Id(), block.data(), block.size()) == 0)
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    exchange.Deferred();
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

void Session::reset(Exchange& exchange, std::uint32_t errorCode) {
  if (ng_) nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, exchange.Id(), errorCode);
  exchange.Reset();
  output();
}

void Session::start(std::shared_ptr<Exchange> exchange) {
  if (running_ >= limits_.maxConcurrentStreams) {
    // Handlers of reset streams may still be finishing; new requests wait
    // for a slot so that resets cannot pile up running handlers.
    std::erase_if(waiting_, [](const auto& e) { return e->OutState() == Egress::Reset; });
    waiting_.push_back(std::move(exchange));
    return;
  }
  spawn(std::move(exchange));
}

void Session::spawn(std::shared_ptr<Exchange> exchange) {
  ++running_;
  exchange->taskRunning = true;
  // Posted, so that no handler starts inside an nghttp2 callback.
  asio::post(executor_, [session = shared_from_this(), exchange = std::move(exchange)]() mutable {
    asio::co_spawn(session->executor_, runExchange(session, std::move(exchange)), asio::detached);
  });
}

void Session::taskEnded() {
  --running_;
  while (!ended_ && !waiting_.empty() && running_ < limits_.maxConcurrentStreams) {
    auto next = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
    if (next->OutState() != Egress::Reset) spawn(std::move(next));
  }
}

void Session::cancelLater(std::shared_ptr<Exchange> exchange) {
  asio::post(executor_, [exchange = std::move(exchange)] { exchange->Cancel(); });
}

void Session::SubmitInformational(Exchange& exchange, int status) {
  if (!ng_) return;
  OutgoingBlock block(exchange.HeaderMap().size());
  block.Status(status);
  block.Fields(exchange.HeaderMap());
  nghttp2_submit_headers(ng_, NGHTTP2_FLAG_NONE, exchange.Id(), nullptr, block.data(), block.size(),
                         nullptr);
  output();
}

void Session::SubmitFinal(Exchange& exchange) {
  if (!ng_) {
    exchange.Reset();
    return;
  }
  const http::Header& header = exchange.HeaderMap();
  OutgoingBlock block(header.size());
  block.Status(exchange.Status());
  block.Fields(header);
  if (!header.Has("Date")) block.Extra("date", std::string(http::CurrentHttpDate()));
  if (auto length = exchange.AutoContentLength())
    block.Extra("content-length", std::to_string(*length));
  nghttp2_data_provider provider{};
  provider.source.ptr = &exchange;
  provider.read_callback = onReadBody;
  int rv = nghttp2_submit_response(ng_, exchange.Id(), block.data(), block.size(),
                                   exchange.HasBodyToSend() ? &provider : nullptr);
  if (rv != 0) {
    reset(exchange, kInternalError);
    return;
  }
  exchange.Submitted();
  output();
}

void Session::ResumeData(Exchange& exchange) {
  if (!ng_) return;
  if (exchange.TakeDeferred()) nghttp2_session_resume_data(ng_, exchange.Id());
  output();
}

void Session::ConsumeStream(std::int32_t streamId, std::size_t bytes) {
  if (!ng_) return;
  nghttp2_session_consume_stream(ng_, streamId, bytes);
  output();
}

void Session::ResetStream(std::int32_t streamId, std::uint32_t errorCode) {
  if (!ng_) return;
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, streamId, errorCode);
  output();
}

}  // namespace

std::shared_ptr<Core> NewCore(http::Handler& handler, asio::any_io_executor executor,
                              std::string remoteAddr, const Limits& limits) {
  return std::make_shared<Session>(handler, std::move(executor), std::move(remoteAddr), limits);
}

}  // namespace platform::http2
