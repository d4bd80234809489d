// The HTTP/1.x server connection. Longer than our other files on purpose:
// the request loop, the request body's progress and the response writer
// share one connection's state (the input block, the framing of both
// directions, the departed-client wait and its hand-over to the quiet wait),
// and splitting them would turn that state into an interface of its own.
// The pieces that stand alone live beside it: the codec (h1_codec), the
// body reader (h1_body_reader), the answer framer (h1_response_framer) and
// the refusals (h1_refusal).
#include "platform/http1/h1_server.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "platform/http/status.hpp"
#include "platform/http1/h1_body_reader.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/http1/h1_errors.hpp"
#include "platform/http1/h1_input_buffer.hpp"
#include "platform/http1/h1_refusal.hpp"
#include "platform/http1/h1_response_framer.hpp"
#include "platform/io/draining_receive.hpp"
#include "platform/io/tcp_stream.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/loop_allocator.hpp"
#include "platform/memory/shelf_sweep.hpp"

namespace platform::http1 {

namespace asio = boost::asio;
using io::ErrorCode;
using task::Task;

namespace {

// An unread request body is read and dropped up to this many bytes so the
// connection can serve the next request; past it, closing is cheaper.
constexpr std::size_t kDrainLimit = 256 * 1024;
// The body of an OPTIONS * request is read and dropped up to this many bytes.
constexpr std::size_t kOptionsBodyLimit = 4096;
// A chunked request body is read ahead by up to this much at a time.
constexpr std::size_t kChunkedReadAhead = 16 * 1024;
// How long a closing connection keeps reading (and dropping) what the client
// still sends, so that closing with unread input does not reset the
// connection before the client has read our last answer.
constexpr auto kLingerTime = std::chrono::seconds(1);

// Bytes that are read only to be dropped. Shared by every connection on the
// loop thread: nobody ever looks at them.
std::span<char> scratch() {
  thread_local char bytes[16 * 1024];
  return {bytes, sizeof bytes};
}

// Where the departed-client watch of the current request is.
enum class Watch {
  kOff,      // none, or the last one has wholly ended
  kPosted,   // its start is posted (the handler had to wait)
  kRunning,  // the watching task waits for the connection to become readable
};

// How far the request has got.
enum class Ingress {
  kHead,    // the head is being read
  kBody,    // the head is complete; body bytes may follow
  kDone,    // the request is read whole (or had no body)
  kFailed,  // the body ended badly: cut short, malformed, or a failed read
};

class Connection;

// Room for the first bytes a wait reads itself: a request that fits costs
// one read in all, the wait's; the stream reads on for one that does not.
// A quiet connection holds it, so it is sized for a usual request record.
constexpr std::size_t kWaitRead = 512;

// A wait on the client's socket that outlives the request it was started
// for. While the request runs it is the departed-client watch; when the
// answer ends with the wait still pending, it is left in place as the quiet
// connection's wait for the next request, so each request costs one wait.
// On a TLS stream the wait reads what arrives and hands it to the stream,
// so the next request costs no read besides the wait's own. Shared by the
// wait's handler and, while quiet, the idle timer's.
struct ClientWait {
  asio::cancellation_signal signal;   // per-operation cancel of the wait alone
  std::size_t got = 0;                // bytes the wait read (or 1 peeked at)
  bool reads = false;                 // the wait reads for the stream, not peeks
  std::array<char, kWaitRead> bytes;  // what it read, for the stream to take
  Connection* busy = nullptr;         // the request it watches, until handed over
  // Held once it is the quiet wait.
  std::unique_ptr<io::Stream> stream;
  http::Handler* handler = nullptr;
  Timeouts timeouts;
  std::optional<asio::steady_timer> idle;
  bool settled = false;  // the wait or the idle timer has won
};

void clientWaitDone(ClientWait& wait, ErrorCode ec);

// What the wait read goes to the stream it was read for.
void handOverRead(ClientWait& wait, io::Stream& stream) {
  if (wait.got > 0 && wait.reads)
    stream.TakeRead(std::span<const char>(wait.bytes.data(), wait.got));
  wait.got = 0;
}

// The busy state of one client connection: the request loop, the body reader
// of the current request and its response writer. It exists only while the
// client has something for us; once the connection is quiet it hands the
// stream back and goes, so an idle connection costs only its stream and
// ServeConnection's small frame. Owned by ServeConnection.
class Connection final : public http::ResponseWriter, public http::BodyReader {
 public:
  // handsOver: the connection is served detached (a quiet one is only a
  // pending wait), so the last watch may become its quiet wait.
  Connection(std::unique_ptr<io::Stream> stream, http::Handler& handler, Timeouts timeouts = {},
             bool handsOver = false)
      : stream_(std::move(stream)),
        handler_(&handler),
        timeouts_(timeouts),
        handsOver_(handsOver) {}

  // Takes on another connection of the same loop, keeping the storage of
  // the last request (fields, strings, the read block) for the next one.
  void Rebind(std::unique_ptr<io::Stream> stream, http::Handler& handler, Timeouts timeouts,
              bool handsOver);
  // Drops what ties this object to its loop and its last client, so it can
  // wait as the loop's spare. False when it holds too much to be kept.
  bool Unbind();

  // Serves requests while bytes keep coming. True when the connection went
  // quiet with the stream still open: TakeStream then hands it back.
  Task<bool> Run();
  std::unique_ptr<io::Stream> TakeStream() { return std::move(stream_); }

  // ---- ResponseWriter ----
  http::Header& HeaderMap() override { return answer_.Fields(); }
  http::Header& TrailerMap() override { return answer_.Trailers(); }
  Task<void> WriteHeader(int status, ErrorCode& ec) override;
  Task<void> Write(std::span<const char> bytes, ErrorCode& ec) override;
  bool WriteHeaderNow(int status, ErrorCode& ec) override;
  bool WriteNow(std::span<const char> bytes, ErrorCode& ec) override;
  using http::ResponseWriter::Write;
  Task<void> Flush(ErrorCode& ec) override;
  void Abort() override { aborted_ = true; }
  std::optional<http::Takeover> TakeOver() override;
  std::string_view Kind() const override { return "HTTP/1.1"; }
  bool WroteHeader() const override { return answer_.State() != Egress::kPending; }

  // ---- BodyReader ----
  Task<std::size_t> Read(std::span<char> into, ErrorCode& ec) override;

  // The watch's wait on the socket completed while it watched a request.
  void socketWatchDone(ErrorCode ec);

 private:
  Task<bool> serveOne(std::size_t headLength, const Framing& framing);
  // A read of the request head: straight from the stream, or within the
  // header time-out when there is one (its own frame only then).
  Task<std::size_t> readHeadWithin(std::span<char> into, ErrorCode& ec);
  auto readHead(std::span<char> into, ErrorCode& ec) {
    return timeouts_.header.count() > 0 ? readHeadWithin(into, ec) : stream_->ReadSome(into, ec);
  }
  void buildRequest(const Framing& framing);
  Task<bool> answerAsterisk();
  Task<void> refuse(const std::string& bytes);
  Task<void> closeConnection(bool linger);
  Task<void> dropUntilEnd();
  Task<void> watchClient(io::Stream* stream);
  Task<void> joinWatch();

  // Whether the body has bytes left to read; false with ec set once it
  // has failed.
  bool bodyReadable(ErrorCode& ec) const;
  // Takes in the outcome of one read of the body reader.
  void bodyRead(const ErrorCode& ec);
  Task<bool> dropBody(std::size_t limit);
  void bodyFailed(ErrorCode ec);
  void startWatch();
  void beginWatch();  // the posted start of startWatch
  void watchSocket(asio::ip::tcp::socket& socket);
  void stopWatch();
  bool handOverWait();

  bool bodyDone() const { return ingress_ == Ingress::kDone; }
  bool writeError(ErrorCode& ec) const;
  // The unread request body makes this answer the connection's last: too
  // large to drop, or one the client waits to be asked for.
  bool lastForBody() const;
  Task<void> sendOut(std::string_view a, std::string_view b, bool chunkEnd, ErrorCode& ec);
  void resetAnswer();

  // The connection.
  std::unique_ptr<io::Stream> stream_;  // null once taken over
  http::Handler* handler_;
  Timeouts timeouts_;
  bool handsOver_ = false;
  // The end of the header time-out for the head being read.
  std::chrono::steady_clock::time_point headDeadline_;
  std::optional<asio::steady_timer> headTimer_;
  InputBuffer in_;
  RequestHead head_;
  http::Request req_;
  std::optional<http::Cancellation> cancel_;
  // The departed-client watch: a child task of the request that cancels it
  // when the client has gone. The request stops it when its answer is done
  // and joins it before the connection serves on or goes.
  Watch watch_ = Watch::kOff;
  bool watchWanted_ = false;  // cleared when the request no longer wants it
  bool watchReads_ = false;   // the watch may read for the stream (watchSocket)
  asio::cancellation_signal watchSignal_;
  // The watch's socket wait while it is pending (a watch on a stream
  // without a socket of its own is a task instead).
  std::shared_ptr<ClientWait> socketWait_;
  std::optional<asio::steady_timer> watchEnded_;  // woken whenever the watch turns Off
  bool keepAlive_ = true;

  // The request body.
  FramedBodyReader body_{
      {make_error_code(Error::kTruncatedBody), make_error_code(Error::kMalformedChunk)},
      kChunkedReadAhead};
  Ingress ingress_ = Ingress::kHead;
  ErrorCode bodyError_;  // why the body failed, once Failed
  bool expectContinue_ = false;
  bool continueSent_ = false;

  // The answer.
  ResponseFramer answer_;
  bool aborted_ = false;
  bool takenOver_ = false;
  ErrorCode failed_;  // the first failed write
};

Task<bool> Connection::Run() {
  for (bool first = true;; first = false) {
    // The first head began when its first byte made the connection
    // readable; a pipelined one when the last answer was done.
    headDeadline_ = std::chrono::steady_clock::now() + timeouts_.header;
    ingress_ = Ingress::kHead;
    if (in_.Empty()) {
      if (!first) {
        // Nothing pipelined: the connection is quiet. This object can go
        // once the watch no longer points into it: its wait, still pending,
        // becomes the quiet wait, or it is stopped.
        if (handOverWait()) co_return true;
        if (watch_ != Watch::kOff) co_await joinWatch();
        co_return true;
      }
      // The caller saw the stream readable: read the head straight into the
      // block.
      ErrorCode ec;
      std::size_t n = co_await readHead(in_.Space(kMaxHeadBytes), ec);
      if (ec) break;
      in_.Commit(n);
    }
    // The head, read on until it is whole or refused (written out here
    // rather than as its own coroutine: this runs once per request).
    HeadScan scan;
    ParseResult head;
    for (;;) {
      head = ParseRequestHead(in_.View(), head_, scan);
      if (head.status != ParseStatus::kIncomplete) break;
      std::span<char> space = in_.Space(kMaxHeadBytes);
      if (space.empty()) {
        head.status = ParseStatus::kTooLarge;
        break;
      }
      ErrorCode ec;
      std::size_t n = co_await readHead(space, ec);
      if (ec) break;
      in_.Commit(n);
    }
    if (head.status == ParseStatus::kIncomplete) break;  // the client went away (or was too slow)
    if (head.status != ParseStatus::kComplete) {
      int code = head.status == ParseStatus::kTooLarge     ? 431
                 : head.status == ParseStatus::kBadVersion ? 505
                                                           : 400;
      co_await refuse(RefusalBytes(code, code == 505 ? "unsupported protocol version" : ""));
      co_return false;
    }
    Framing framing = RequestFraming(head_);
    if (std::string refusal = CheckRequestHead(head_, framing); !refusal.empty()) {
      co_await refuse(refusal);
      co_return false;
    }
    bool again = co_await serveOne(head.consumed, framing);
    if (!stream_) {
      // Taken over: the stream is no longer ours.
      if (watch_ != Watch::kOff) co_await joinWatch();
      co_return false;
    }
    if (!again) {
      co_await closeConnection(!bodyDone());
      co_return false;
    }
  }
  co_await closeConnection(false);
  co_return false;
}

// Past the deadline the read fails with timed_out.
Task<std::size_t> Connection::readHeadWithin(std::span<char> into, ErrorCode& ec) {
  using namespace asio::experimental::awaitable_operators;
  if (!headTimer_) headTimer_.emplace(stream_->Executor());
  headTimer_->expires_at(headDeadline_);
  auto first =
      co_await (stream_->ReadSome(into, ec) ||
                headTimer_->async_wait(memory::OnLoopMemory(asio::as_tuple(asio::use_awaitable))));
  if (first.index() == 0) co_return std::get<0>(first);
  ec = asio::error::timed_out;
  co_return 0;
}

void Connection::buildRequest(const Framing& framing) {
  http::CopyInto(req_.method, head_.method);
  http::CopyInto(req_.target, head_.target);
  req_.protoMajor = head_.versionMajor;
  req_.protoMinor = head_.versionMinor;
  // Copied into the fields of the last request so their storage is reused.
  req_.header.Assign(head_.fields);
  req_.trailer.clear();
  http::CopyInto(req_.remoteAddr, stream_->RemoteAddress());
  req_.contentLength = framing.kind == BodyKind::kChunked ? -1 : framing.length;
  body_.Start(framing);
  ingress_ = body_.Done() ? Ingress::kDone : Ingress::kBody;
  bodyError_.clear();
  req_.body = bodyDone() ? nullptr : this;
  expectContinue_ = !bodyDone() && head_.versionMinor >= 1 &&
                    FieldHasToken(head_.fields, "Expect", "100-continue");
  continueSent_ = false;
  keepAlive_ = KeepAlive(head_.versionMajor, head_.versionMinor, head_.fields);
  req_.close = !keepAlive_;
}

Task<bool> Connection::serveOne(std::size_t headLength, const Framing& framing) {
  buildRequest(framing);
  in_.Consume(headLength);  // head_ points into the buffer: used up above
  resetAnswer();
  if (req_.target == "*") co_return co_await answerAsterisk();

  bool connect = req_.method == "CONNECT";
  auto url = url::ParseRequestTarget(req_.target, connect);
  if (!url) {
    co_await refuse(RefusalBytes(400));
    co_return false;
  }
  req_.url = std::move(*url);
  if (!req_.url.host.empty() && (connect || !req_.url.scheme.empty()))
    req_.host = req_.url.host;
  else if (const std::string* host = req_.header.Get("Host"))
    req_.host = *host;
  else
    req_.host.clear();

  // A pipelined request may follow before the last watch has ended; it
  // must not cancel this request.
  if (watch_ != Watch::kOff) co_await joinWatch();
  cancel_.emplace();
  req_.cancel = &*cancel_;
  if (bodyDone()) startWatch();
  bool threw = false;
  try {
    co_await handler_->Serve(*this, req_);
  } catch (const std::exception& e) {
    threw = true;
    log::Print(std::string("http: handler failed on ") + stream_->RemoteAddress() + ": " +
               e.what());
  } catch (...) {
    threw = true;
    log::Print("http: handler failed on " + stream_->RemoteAddress() + ": unknown exception");
  }
  if (handsOver_ && socketWait_)
    watchWanted_ = false;  // its wait may yet serve as the quiet wait
  else
    stopWatch();
  req_.cancel = nullptr;
  if (takenOver_) co_return false;
  if (threw || aborted_) co_return false;
  {
    // Head and body of a whole answer go out in one write.
    ErrorCode ec;
    if (!failed_) co_await sendOut(answer_.Finish(keepAlive_, lastForBody()), {}, false, ec);
    answer_.ClearHeld();
  }
  if (failed_ || !keepAlive_) co_return false;
  if (!bodyDone()) co_return co_await dropBody(kDrainLimit);
  co_return true;
}

Task<bool> Connection::answerAsterisk() {
  ErrorCode ec;
  std::string& out = answer_.Out();
  if (req_.method == "OPTIONS") {
    if (!co_await dropBody(kOptionsBodyLimit)) keepAlive_ = false;
    if (!stream_) co_return false;
    out = "HTTP/1.1 200 OK\r\nDate: ";
    out += http::CurrentHttpDate();
    out += "\r\nContent-Length: 0\r\n";
    if (!keepAlive_ && req_.protoMinor >= 1) out += "Connection: close\r\n";
    if (keepAlive_ && req_.protoMinor == 0) out += "Connection: keep-alive\r\n";
    out += "\r\n";
    co_await sendOut({}, {}, false, ec);
    co_return keepAlive_ && !ec;
  }
  out = "HTTP/1.1 400 Bad Request\r\nDate: ";
  out += http::CurrentHttpDate();
  out += "\r\nContent-Length: 0\r\n";
  if (req_.protoMinor >= 1) out += "Connection: close\r\n";
  out += "\r\n";
  co_await sendOut({}, {}, false, ec);
  co_return false;
}

Task<void> Connection::refuse(const std::string& bytes) {
  ErrorCode ec;
  co_await stream_->Write(bytes, ec);
  co_await closeConnection(true);
}

Task<void> Connection::dropUntilEnd() {
  std::size_t total = 0;
  while (total < kDrainLimit) {
    ErrorCode ec;
    std::size_t n = co_await stream_->ReadSome(scratch(), ec);
    if (ec) co_return;
    total += n;
  }
}

Task<void> Connection::closeConnection(bool linger) {
  using namespace asio::experimental::awaitable_operators;
  stopWatch();
  if (linger) {
    if (auto* tcp = dynamic_cast<io::TcpStream*>(stream_.get())) {
      // Tell the client we are done, then let it finish sending.
      ErrorCode ec;
      tcp->Socket().shutdown(asio::socket_base::shutdown_send, ec);
      asio::steady_timer timer(stream_->Executor(), kLingerTime);
      co_await (dropUntilEnd() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    }
  }
  stream_->Close();
  if (watch_ != Watch::kOff) co_await joinWatch();
}

// ---- the request body ----

void Connection::bodyFailed(ErrorCode ec) {
  bodyError_ = ec;
  ingress_ = Ingress::kFailed;
  keepAlive_ = false;
}

bool Connection::bodyReadable(ErrorCode& ec) const {
  if (ingress_ == Ingress::kFailed) {
    ec = bodyError_;
    return false;
  }
  return !bodyDone();
}

void Connection::bodyRead(const ErrorCode& ec) {
  if (ec) {
    bodyFailed(ec);
  } else if (body_.Done()) {
    if (body_.Kind() == BodyKind::kChunked) req_.trailer = body_.TakeTrailers();
    ingress_ = Ingress::kDone;
  }
}

Task<std::size_t> Connection::Read(std::span<char> into, ErrorCode& ec) {
  ec.clear();
  if (takenOver_) {
    ec = make_error_code(Error::kTakenOver);
    co_return 0;
  }
  if (expectContinue_ && !continueSent_ && answer_.State() != Egress::kCommitted && !bodyDone()) {
    continueSent_ = true;
    co_await stream_->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"), ec);
    if (ec) {
      failed_ = ec;
      bodyFailed(ec);
      co_return 0;
    }
  }
  // The reader is awaited here and in dropBody rather than behind a helper
  // coroutine: each level is one more frame on every read.
  std::size_t n = 0;
  if (bodyReadable(ec) && !into.empty()) {
    n = co_await body_.Read(in_, *stream_, into, ec);
    bodyRead(ec);
  }
  if (bodyDone()) startWatch();
  co_return n;
}

Task<bool> Connection::dropBody(std::size_t limit) {
  if (bodyDone()) co_return true;
  // A client waiting for "100 Continue" may never send the body.
  if (expectContinue_ && !continueSent_) co_return false;
  if (body_.Kind() == BodyKind::kLength && body_.Remaining() > limit) co_return false;
  std::size_t total = 0;
  while (!bodyDone()) {
    ErrorCode ec;
    if (!bodyReadable(ec)) co_return false;
    total += co_await body_.Read(in_, *stream_, scratch(), ec);
    bodyRead(ec);
    if (ec || total > limit) co_return false;
  }
  co_return true;
}

void Connection::startWatch() {
  if (watch_ != Watch::kOff || !cancel_ || !stream_ || req_.cancel == nullptr) return;
  // A pipelined request already waiting says the client is still there; its
  // end of the stream then only means it has nothing more to send.
  if (!in_.Empty()) return;
  watch_ = Watch::kPosted;
  watchWanted_ = true;
  // Judged now: the handler may move the request's fields away.
  watchReads_ =
      stream_->TakesReads() && req_.method != "CONNECT" && req_.header.Get("Upgrade") == nullptr;
  if (!watchEnded_) watchEnded_.emplace(stream_->Executor());
  // The watch begins only once the handler has had to wait: a handler that
  // answers straight away never pays for it. The posted start and the task
  // point into this connection, which joins both before it goes.
  memory::PostOnLoop(stream_->Executor(), [this] { beginWatch(); });
}

void Connection::beginWatch() {
  if (!watchWanted_) {
    watch_ = Watch::kOff;
    watchEnded_->cancel();
    return;
  }
  watch_ = Watch::kRunning;
  if (asio::ip::tcp::socket* socket = stream_->ReadableSocket()) {
    watchSocket(*socket);
    return;
  }
  asio::co_spawn(stream_->Executor(), watchClient(stream_.get()),
                 asio::bind_cancellation_slot(watchSignal_.slot(), [this](std::exception_ptr) {
                   watch_ = Watch::kOff;
                   watchEnded_->cancel();
                 }));
}

// Once stopped, the watch touches nothing but this connection's flags: the
// stream may by then belong to a tunnel.
Task<void> Connection::watchClient(io::Stream* stream) {
  ErrorCode ec;
  co_await stream->WaitReadable(ec);
  if (watchWanted_ && (ec || stream->PeerClosed())) cancel_->Cancel();
}

void Connection::watchSocket(asio::ip::tcp::socket& socket) {
  socketWait_ = std::make_shared<ClientWait>();
  socketWait_->busy = this;
  // A read rather than a wait for readability: the reactor starts a wait by
  // changing the socket's epoll events, but a read it queues for the next
  // event, without a system call when the last read emptied the socket. The
  // end of the stream completes it with eof. Where the stream takes them,
  // the bytes are read for it (the next request, most often, whole); else
  // the read peeks at one byte and the stream reads it again.
  auto done = asio::bind_cancellation_slot(socketWait_->signal.slot(),
                                           [wait = socketWait_](ErrorCode ec, std::size_t n) {
                                             wait->got = n;
                                             clientWaitDone(*wait, ec);
                                           });
  // A request that may switch protocols hands its stream on without waiting
  // for the watch to end, so its watch only peeks: no byte may stay behind.
  socketWait_->reads = watchReads_;
  if (socketWait_->reads)
    io::AsyncReceiveDraining(socket, asio::buffer(socketWait_->bytes), std::move(done));
  else
    socket.async_receive(asio::buffer(socketWait_->bytes.data(), 1),
                         asio::socket_base::message_peek, std::move(done));
}

void Connection::socketWatchDone(ErrorCode ec) {
  if (stream_) handOverRead(*socketWait_, *stream_);
  socketWait_.reset();
  if (watchWanted_ && (ec || stream_->PeerClosed())) cancel_->Cancel();
  watch_ = Watch::kOff;
  watchEnded_->cancel();
}

// The answer is done and nothing is pipelined: a watch whose wait is still
// pending hands it, with the stream, to the quiet connection. Bytes that
// already wait above the socket would not wake it: then the watch stops.
bool Connection::handOverWait() {
  if (!handsOver_ || !socketWait_ || watch_ != Watch::kRunning) return false;
  stream_->Idle();
  if (!stream_->ReadableSocket()) return false;
  std::shared_ptr<ClientWait> wait = std::move(socketWait_);
  wait->busy = nullptr;
  wait->stream = std::move(stream_);
  wait->handler = handler_;
  wait->timeouts = timeouts_;
  watch_ = Watch::kOff;
  memory::SweepShelvesSoon([&] { return wait->stream->Executor(); });
  if (timeouts_.idle.count() > 0) {
    wait->idle.emplace(wait->stream->Executor(), timeouts_.idle);
    wait->idle->async_wait(memory::OnLoopMemory([wait](ErrorCode ec) {
      if (ec || wait->settled) return;
      wait->settled = true;
      // The wait completes with an error and closes the connection.
      wait->signal.emit(asio::cancellation_type::terminal);
    }));
  }
  return true;
}

void Connection::stopWatch() {
  watchWanted_ = false;
  if (watch_ != Watch::kRunning) return;
  if (socketWait_)
    socketWait_->signal.emit(asio::cancellation_type::terminal);
  else
    watchSignal_.emit(asio::cancellation_type::terminal);
}

// Stops the watch and waits until neither its posted start nor its task is
// left. The wake-ups come on this loop, so none is missed between the check
// and the wait.
Task<void> Connection::joinWatch() {
  stopWatch();
  while (watch_ != Watch::kOff) {
    watchEnded_->expires_at(asio::steady_timer::time_point::max());
    ErrorCode ignored;
    co_await watchEnded_->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// ---- the answer ----

void Connection::resetAnswer() {
  answer_.Reset(req_.method == "HEAD", req_.protoMinor == 0);
  aborted_ = takenOver_ = false;
  failed_.clear();
}

bool Connection::writeError(ErrorCode& ec) const {
  if (takenOver_)
    ec = make_error_code(Error::kTakenOver);
  else if (aborted_)
    ec = make_error_code(Error::kAborted);
  else if (failed_)
    ec = failed_;
  else
    return false;
  return true;
}

bool Connection::lastForBody() const {
  return !bodyDone() && ((expectContinue_ && !continueSent_) ||
                         (body_.Kind() == BodyKind::kLength && body_.Remaining() > kDrainLimit));
}

bool Connection::WriteHeaderNow(int status, ErrorCode& ec) {
  ec.clear();
  if (writeError(ec) || answer_.State() != Egress::kPending) return true;
  if (status < 100 || status > 999) {
    ec = make_error_code(boost::system::errc::invalid_argument);
    return true;
  }
  // Informational heads and the switch go out at once: WriteHeader's.
  if (status < 200 || status == 101) return false;
  answer_.Fix(status);
  return true;
}

Task<void> Connection::WriteHeader(int status, ErrorCode& ec) {
  if (WriteHeaderNow(status, ec)) co_return;
  if (status != 101) {
    // Informational: sent at once with the current map, which stays as it
    // is. HTTP/1.0 clients do not know 1xx answers.
    if (req_.protoMinor == 0) co_return;
    if (status == 100) continueSent_ = true;
    answer_.Informational(status);
    co_await sendOut({}, {}, false, ec);
    co_return;
  }
  // The protocol switch: the head goes out now, then the handler takes the
  // connection over. Whatever happens, no HTTP/1 request follows on it.
  answer_.Fix(status);
  keepAlive_ = false;
  answer_.Switch();
  co_await sendOut({}, {}, false, ec);
}

Task<void> Connection::sendOut(std::string_view a, std::string_view b, bool chunkEnd,
                               ErrorCode& ec) {
  ec.clear();
  std::string& out = answer_.Out();
  asio::const_buffer pieces[4];
  std::size_t count = 0;
  auto add = [&](std::string_view s) {
    if (!s.empty()) pieces[count++] = asio::const_buffer(s.data(), s.size());
  };
  add(out);
  add(a);
  add(b);
  if (chunkEnd) add("\r\n");
  if (count == 0) co_return;
  co_await stream_->Write(std::span<const asio::const_buffer>(pieces, count), ec);
  out.clear();
  if (ec) {
    failed_ = ec;
    keepAlive_ = false;
  }
}

bool Connection::WriteNow(std::span<const char> bytes, ErrorCode& ec) {
  ec.clear();
  if (writeError(ec)) return true;
  if (!answer_.Gathers(bytes.size())) return false;
  ec = answer_.Body(std::string_view(bytes.data(), bytes.size()), keepAlive_, lastForBody()).error;
  return true;
}

Task<void> Connection::Write(std::span<const char> bytes, ErrorCode& ec) {
  if (WriteNow(bytes, ec)) co_return;
  BodyStep step =
      answer_.Body(std::string_view(bytes.data(), bytes.size()), keepAlive_, lastForBody());
  if (step.sendNow) {
    co_await sendOut(step.held, step.data, step.chunkEnd, ec);
    answer_.ClearHeld();
  }
  if (!ec) ec = step.error;
}

Task<void> Connection::Flush(ErrorCode& ec) {
  ec.clear();
  if (writeError(ec)) co_return;
  BodyStep step = answer_.Flush(keepAlive_, lastForBody());
  co_await sendOut(step.held, {}, step.chunkEnd, ec);
  answer_.ClearHeld();
}

std::optional<http::Takeover> Connection::TakeOver() {
  if (!stream_ || takenOver_) return std::nullopt;
  // An answer begun but not yet sent would be lost.
  if (answer_.HoldsUnsent()) return std::nullopt;
  // A watch that reads may have bytes on their way to this stream.
  if (socketWait_ && socketWait_->reads) return std::nullopt;
  stopWatch();
  takenOver_ = true;
  http::Takeover t;
  t.stream = std::move(stream_);
  t.buffered = in_.TakeRest();
  in_.Release();
  return t;
}

void Connection::Rebind(std::unique_ptr<io::Stream> stream, http::Handler& handler,
                        Timeouts timeouts, bool handsOver) {
  stream_ = std::move(stream);
  handler_ = &handler;
  timeouts_ = timeouts;
  handsOver_ = handsOver;
  keepAlive_ = true;
}

bool Connection::Unbind() {
  // Only a block of the usual size is worth keeping: a head that made it
  // grow is rare, and its fields would hold as much again.
  if (stream_ || watch_ != Watch::kOff || socketWait_ || !in_.Empty() ||
      in_.Capacity() > InputBuffer::kInitialSize)
    return false;
  // The timers belong to the loop's scheduler, which may go before the
  // thread's spare does.
  headTimer_.reset();
  watchEnded_.reset();
  cancel_.reset();
  req_.cancel = nullptr;
  req_.body = nullptr;
  return true;
}

// The busy states of connections that went quiet, kept for the next
// connections of the same loop to become busy: enough for the keep-alive
// connections a busy loop serves at once, each quiet between an answer and
// its client's next request, so quiet connections still hold none and a
// quiet loop holds little (the sweep leaves it one).
constexpr std::size_t kSpareConnections = 64;

struct SpareConnections {
  std::array<std::unique_ptr<Connection>, kSpareConnections> kept;
  std::size_t count = 0;
};

thread_local SpareConnections spares;

std::unique_ptr<Connection> takeConnection(std::unique_ptr<io::Stream> stream,
                                           http::Handler& handler, Timeouts timeouts,
                                           bool handsOver) {
  if (spares.count == 0)
    return std::make_unique<Connection>(std::move(stream), handler, timeouts, handsOver);
  std::unique_ptr<Connection> connection = std::move(spares.kept[--spares.count]);
  connection->Rebind(std::move(stream), handler, timeouts, handsOver);
  return connection;
}

void keepSpare(std::unique_ptr<Connection> connection) {
  if (spares.count < kSpareConnections && connection->Unbind())
    spares.kept[spares.count++] = std::move(connection);
}

// A loop that has been quiet for a while keeps one spare: the next request
// finds it, a burst builds the others again.
std::size_t dropSpareConnections() noexcept {
  std::size_t freed = 0;
  for (; spares.count > 1; --spares.count) {
    spares.kept[spares.count - 1].reset();
    freed += sizeof(Connection) + InputBuffer::kInitialSize;
  }
  return freed;
}

[[maybe_unused]] const bool spareConnectionsSwept =
    (memory::AddSweepTrim(dropSpareConnections), true);

// Serves requests while the client keeps sending, then parks the connection
// again. Without a socket to wait on it waits for readability itself first.
Task<void> serveBusy(std::unique_ptr<io::Stream> stream, http::Handler& handler, bool wait,
                     Timeouts timeouts);

void wake(std::unique_ptr<io::Stream> stream, http::Handler& handler, Timeouts timeouts,
          ErrorCode ec) {
  if (ec) {
    stream->Close();
    return;
  }
  auto loop = stream->Executor();
  task::SpawnOn(loop, serveBusy(std::move(stream), handler, false, timeouts));
}

void clientWaitDone(ClientWait& wait, ErrorCode ec) {
  if (Connection* busy = std::exchange(wait.busy, nullptr)) {
    busy->socketWatchDone(ec);
    return;
  }
  // The quiet wait.
  if (wait.settled) {
    // The idle timer came first and cancelled this wait.
    wait.stream->Close();
    return;
  }
  wait.settled = true;
  if (wait.idle) wait.idle->cancel();
  handOverRead(wait, *wait.stream);
  wake(std::move(wait.stream), *wait.handler, wait.timeouts, ec);
}

// A quiet connection under the idle time-out: the wait for the client and
// the timer, whichever completes first ends the other. Exists only while
// the connection is quiet.
struct IdleWait {
  IdleWait(std::unique_ptr<io::Stream> s, http::Handler& h, Timeouts t)
      : stream(std::move(s)), handler(h), timeouts(t), timer(stream->Executor(), t.idle) {}
  std::unique_ptr<io::Stream> stream;
  http::Handler& handler;
  Timeouts timeouts;
  asio::steady_timer timer;
  bool settled = false;
};

void parkWithin(std::unique_ptr<io::Stream> stream, http::Handler& handler, Timeouts timeouts,
                asio::ip::tcp::socket& socket) {
  auto idle = std::make_shared<IdleWait>(std::move(stream), handler, timeouts);
  socket.async_wait(asio::socket_base::wait_read, [idle](ErrorCode ec) {
    if (idle->settled) {
      // The timer came first and cancelled this wait.
      idle->stream->Close();
      return;
    }
    idle->settled = true;
    idle->timer.cancel();
    wake(std::move(idle->stream), idle->handler, idle->timeouts, ec);
  });
  idle->timer.async_wait([idle, &socket](ErrorCode ec) {
    if (ec || idle->settled) return;
    idle->settled = true;
    // The wait completes with an error and closes the connection; the
    // socket lives as long as the stream the wait's handler holds.
    ErrorCode ignored;
    socket.cancel(ignored);
  });
}

void park(std::unique_ptr<io::Stream> stream, http::Handler& handler, Timeouts timeouts) {
  stream->Idle();
  asio::ip::tcp::socket* socket = stream->ReadableSocket();
  if (!socket) {
    // Bytes already wait above the socket, or the stream has none.
    auto loop = stream->Executor();
    task::SpawnOn(loop, serveBusy(std::move(stream), handler, true, timeouts));
    return;
  }
  memory::SweepShelvesSoon([&] { return stream->Executor(); });
  if (timeouts.idle.count() > 0) {
    parkWithin(std::move(stream), handler, timeouts, *socket);
    return;
  }
  if (timeouts.header.count() > 0) {
    socket->async_wait(asio::socket_base::wait_read,
                       [stream = std::move(stream), &handler, timeouts](ErrorCode ec) mutable {
                         wake(std::move(stream), handler, timeouts, ec);
                       });
    return;
  }
  // Without limits the wait holds no more than the stream: most quiet
  // connections are in this wait.
  socket->async_wait(asio::socket_base::wait_read,
                     [stream = std::move(stream), &handler](ErrorCode ec) mutable {
                       wake(std::move(stream), handler, Timeouts{}, ec);
                     });
}

Task<void> serveBusy(std::unique_ptr<io::Stream> stream, http::Handler& handler, bool wait,
                     Timeouts timeouts) {
  if (wait) {
    ErrorCode ec;
    co_await stream->WaitReadable(ec);
    if (ec) {
      stream->Close();
      co_return;
    }
  }
  std::unique_ptr<Connection> connection =
      takeConnection(std::move(stream), handler, timeouts, true);
  if (!co_await connection->Run()) co_return;
  // Null when the last watch's wait became the quiet wait.
  std::unique_ptr<io::Stream> quiet = connection->TakeStream();
  keepSpare(std::move(connection));
  if (quiet) park(std::move(quiet), handler, timeouts);
}

}  // namespace

void ServeDetached(std::unique_ptr<io::Stream> stream, http::Handler& handler, Timeouts timeouts) {
  park(std::move(stream), handler, timeouts);
}

Task<void> ServeConnection(std::unique_ptr<io::Stream> stream, http::Handler& handler) {
  for (;;) {
    // Quiet: a TLS stream gives its buffers back, and the only wait is on
    // readability, so nothing of a request is held until one arrives.
    stream->Idle();
    ErrorCode ec;
    co_await stream->WaitReadable(ec);
    if (ec) {
      stream->Close();
      co_return;
    }
    auto connection = takeConnection(std::move(stream), handler, Timeouts{}, false);
    if (!co_await connection->Run()) co_return;
    stream = connection->TakeStream();
    keepSpare(std::move(connection));
  }
}

}  // namespace platform::http1
