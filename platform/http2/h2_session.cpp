#include "platform/http2/h2_session.hpp"

#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <utility>

#include "platform/http2/core_choice.hpp"
#include "platform/http2/session_memory.hpp"
#include "platform/io/draining_receive.hpp"
#include "platform/memory/loop_allocator.hpp"

namespace platform::http2 {

namespace asio = boost::asio;
using io::ErrorCode;
using task::Task;

namespace {

// One TLS record's worth of plaintext per read.
constexpr std::size_t kReadBuffer = 16 * 1024;

// A session holds its read buffer only from the moment the client's bytes
// are readable until they are fed to the core, so a quiet connection keeps
// none. Each loop thread keeps a few given-back buffers for the next read:
// otherwise every read would be a heap call, one per request on a
// connection that carries one stream at a time. A read only outlives its
// loop turn while a record arrives in pieces, so a few cover a loop.
constexpr std::size_t kSpareReadBuffers = 4;

struct SpareReadBuffers {
  std::array<char*, kSpareReadBuffers> buffers{};
  std::size_t count = 0;
  ~SpareReadBuffers() {
    for (std::size_t i = 0; i < count; ++i) delete[] buffers[i];
  }
};

thread_local SpareReadBuffers spareReadBuffers;

struct ReadBufferDeleter {
  void operator()(char* buffer) const {
    if (spareReadBuffers.count < kSpareReadBuffers)
      spareReadBuffers.buffers[spareReadBuffers.count++] = buffer;
    else
      delete[] buffer;
  }
};

using ReadBuffer = std::unique_ptr<char[], ReadBufferDeleter>;

ReadBuffer takeReadBuffer() {
  if (spareReadBuffers.count > 0)
    return ReadBuffer(spareReadBuffers.buffers[--spareReadBuffers.count]);
  return ReadBuffer(new char[kReadBuffer]);
}
// Frames gathered per write; the last frame may pass it by one frame.
constexpr std::size_t kWriteGather = 32 * 1024;

// The idle time-out of a session: once no stream has been open for the
// limit, the session ends with GOAWAY NO_ERROR. Measured from when the last
// stream ended (or the session began), not from the last byte: frames that
// open no stream (PING, SETTINGS, a header block never finished) do not keep
// a connection. Held by the session's frame and by its timer's handler;
// stopped before the frame goes. One loop thread.
class IdleLimit : public std::enable_shared_from_this<IdleLimit> {
 public:
  using Clock = asio::steady_timer::clock_type;

  IdleLimit(io::Stream& stream, std::shared_ptr<SessionCore> core, std::chrono::milliseconds limit)
      : stream_(stream), core_(std::move(core)), limit_(limit), timer_(stream.Executor()) {}

  // A stream is open.
  void Busy() { quiet_ = false; }
  // No stream is open; the time counts from the first such call.
  void Quiet() {
    if (stopped_) return;
    if (!quiet_) {
      quiet_ = true;
      since_ = Clock::now();
    }
    arm();
  }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }

 private:
  void arm() {
    if (armed_) return;
    armed_ = true;
    timer_.expires_at(since_ + limit_);
    timer_.async_wait([self = shared_from_this()](ErrorCode ec) { self->expired(ec); });
  }

  void expired(ErrorCode ec) {
    armed_ = false;
    if (ec || stopped_) return;
    if (!core_->Idle()) {
      quiet_ = false;  // the end of the stream arms it again
      return;
    }
    if (!quiet_ || Clock::now() < since_ + limit_) {
      Quiet();
      return;
    }
    // A client that never spoke has no session to say goodbye with.
    if (!core_->GoAwayIfIdle()) stream_.Close();
  }

  io::Stream& stream_;
  std::shared_ptr<SessionCore> core_;
  const std::chrono::milliseconds limit_;
  asio::steady_timer timer_;
  Clock::time_point since_;
  bool quiet_ = false;
  bool armed_ = false;
  bool stopped_ = false;
};

// The bytes a writer gathers for one write. Writes on a loop nearly always
// complete at once, so a few given-back buffers per loop thread serve every
// session on it: a write costs no heap call for its buffer, and no
// connection holds one between writes.
constexpr std::size_t kSpareWriteBuffers = 2;
constexpr std::size_t kWriteBufferStart = 16 * 1024;
// Grown past this by a burst, a buffer goes back to the heap.
constexpr std::size_t kWriteBufferKept = 64 * 1024;

struct SpareWriteBuffers {
  std::array<std::string, kSpareWriteBuffers> buffers;
  std::size_t count = 0;
};

thread_local SpareWriteBuffers spareWriteBuffers;

std::string takeWriteBuffer() {
  if (spareWriteBuffers.count > 0)
    return std::move(spareWriteBuffers.buffers[--spareWriteBuffers.count]);
  std::string buffer;
  buffer.reserve(kWriteBufferStart);
  return buffer;
}

void giveWriteBuffer(std::string& buffer) {
  if (spareWriteBuffers.count < kSpareWriteBuffers && buffer.capacity() >= kWriteBufferStart &&
      buffer.capacity() <= kWriteBufferKept) {
    buffer.clear();
    spareWriteBuffers.buffers[spareWriteBuffers.count++] = std::move(buffer);
  }
  std::string().swap(buffer);
}

// The writing half of a session. An idle connection costs one coroutine
// (the reader, waiting for the client), so the writer is a task that only
// exists while the connection is busy: output starts it, and it ends once
// no stream is open and the core has nothing more. While streams are open
// it waits between writes for the next output rather than ending, so that
// answer after answer costs a wake-up, not a new task. Lives in the
// session's coroutine frame; one loop thread.
class SessionWriter {
 public:
  SessionWriter(io::Stream& stream, SessionCore& core)
      : stream_(stream),
        core_(core),
        wake_(stream.Executor(), asio::steady_timer::time_point::max()),
        done_(stream.Executor(), asio::steady_timer::time_point::max()) {
    core_.OnOutput([this] { schedule(); });
  }
  ~SessionWriter() { core_.OnOutput(nullptr); }

  // Whether a writer task exists (the connection is not quiet).
  bool Busy() const { return running_; }
  // Told when the last answer is out; may be null.
  void Watch(IdleLimit* idle) { idle_ = idle; }
  // Called when the last answer is out and the session is quiet.
  void OnQuiet(std::function<void()> quiet) { quiet_ = std::move(quiet); }

  // Waits until no writer task is left, so the frame it lives in may go;
  // a writer waiting for output sends what is left and ends.
  Task<void> Settle() {
    stopping_ = true;
    if (parked_) {
      parked_ = false;
      wake_.cancel();
    }
    while (running_) {
      ErrorCode ignored;
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  void schedule() {
    if (parked_) {
      // Output is announced from inside nghttp2 callbacks, where the session
      // must not be drained: the cancelled wait completes on a later turn
      // of the loop, after whatever else this turn brings.
      parked_ = false;
      wake_.cancel();
      return;
    }
    if (running_) return;  // the running task drains again after each write
    running_ = true;
    // Posted, for the same reason.
    asio::post(stream_.Executor(),
               [this] { asio::co_spawn(stream_.Executor(), run(), asio::detached); });
  }

  Task<void> run() {
    ErrorCode ec;
    for (;;) {
      std::string out = takeWriteBuffer();
      for (;;) {
        core_.Drain(out, kWriteGather);
        if (out.empty()) break;
        asio::const_buffer piece(out.data(), out.size());
        co_await stream_.Write(std::span<const asio::const_buffer>(&piece, 1), ec);
        out.clear();
        if (ec) break;
      }
      giveWriteBuffer(out);
      // Nothing left either way (a finished session, or a client that
      // cannot be written to): closing the stream ends the reader too.
      if (ec || (!core_.WantRead() && !core_.WantWrite())) {
        stream_.Close();
        break;
      }
      if (core_.Idle()) {
        // The last answer is out and the reader waits for the client: the
        // connection is quiet from here.
        core_.Quiet();
        stream_.Idle();
        if (idle_) idle_->Quiet();
        if (quiet_) quiet_();
        break;
      }
      if (stopping_) break;
      parked_ = true;
      ErrorCode ignored;
      co_await wake_.async_wait(
          memory::OnLoopMemory(asio::redirect_error(asio::use_awaitable, ignored)));
      parked_ = false;
    }
    running_ = false;
    done_.cancel();
  }

  io::Stream& stream_;
  SessionCore& core_;
  // Never expire: cancel() wakes the writer waiting for output, or whoever
  // waits for the writer to end.
  asio::steady_timer wake_;
  asio::steady_timer done_;
  IdleLimit* idle_ = nullptr;
  std::function<void()> quiet_;
  bool running_ = false;
  bool parked_ = false;
  bool stopping_ = false;
};

// One session's state, outside any coroutine. Once the client has been
// quiet for a while, the reader's coroutine ends, and a plain wait on the
// socket holds the session until the client speaks again, when a new reader
// starts: an idle session holds no coroutine frame, only this, the core and
// the TLS stream. Parking at every quiet moment would cost a busy
// connection a new reader per burst of requests, so a quiet session is
// listed with the loop's sweep, and parked by it if it is still quiet then.
// Held by its reader or by that wait; one loop thread.
struct Session final : sessionmem::QuietMember, std::enable_shared_from_this<Session> {
  Session(std::unique_ptr<io::Stream> s, http::Handler& handler, const Limits& limits)
      : stream(std::move(s)),
        core(NewSessionCore(handler, stream->Executor(), stream->RemoteAddress(), limits)),
        writer(*stream, *core),
        quietPark(limits.quietRelease) {
    if (limits.idleTimeout.count() > 0) {
      idle = std::make_shared<IdleLimit>(*stream, core, limits.idleTimeout);
      writer.Watch(idle.get());
    }
    writer.OnQuiet([this] { Quiet(); });
  }

  // No stream is open and no answer is on its way.
  void Quiet() {
    quiet = true;
    if (listed) return;
    listed = true;
    asio::use_service<sessionmem::QuietSweep>(
        asio::query(stream->Executor(), asio::execution::context))
        .Add(weak_from_this(), stream->Executor(), quietPark);
  }

  // The sweep: a reader still waiting on a session quiet since it was
  // listed is stopped, to come round and park it.
  void ReleaseIfQuiet() override {
    listed = false;
    if (!quiet || !readerWaits || !core->Idle() || writer.Busy()) return;
    parkDue = true;
    readerWait.emit(asio::cancellation_type::terminal);
  }

  std::unique_ptr<io::Stream> stream;
  std::shared_ptr<SessionCore> core;
  SessionWriter writer;
  std::shared_ptr<IdleLimit> idle;
  const std::chrono::milliseconds quietPark;
  // The reader's wait on the socket while it holds the session.
  asio::cancellation_signal readerWait;
  bool readerWaits = false;
  bool quiet = false;    // since the last bytes read
  bool listed = false;   // waits in the loop's sweep
  bool parkDue = false;  // the sweep found it quiet: park it
};

Task<void> serve(std::shared_ptr<Session> session, ErrorCode woke, bool readable);

// Hands the quiet session to a wait on its socket, which starts a reader
// again when the client speaks (or ends the session when it is gone).
void park(std::shared_ptr<Session> session, asio::ip::tcp::socket& socket) {
  io::AsyncWaitReadable(socket, [session = std::move(session)](ErrorCode ec, std::size_t) mutable {
    auto loop = session->stream->Executor();
    task::SpawnOn(loop, serve(std::move(session), ec, true));
  });
}

// The reader: feeds the client's bytes to the core until the session is
// over, or until the client is quiet and the session is parked. readable:
// the socket was just seen readable (woke says how).
Task<void> serve(std::shared_ptr<Session> session, ErrorCode woke, bool readable) {
  io::Stream& stream = *session->stream;
  SessionCore& core = *session->core;
  bool graceful = false;
  ErrorCode ec = woke;
  if (!ec) {
    ReadBuffer buffer;
    for (;;) {
      if (!std::exchange(readable, false)) {
        // No buffer is held while the client is quiet: between requests a
        // connection keeps nothing of ours but the session.
        buffer.reset();
        const bool quiet = core.Idle() && !session->writer.Busy();
        if (quiet) {
          core.Quiet();
          stream.Idle();
          session->Quiet();
        }
        if (session->idle) {
          if (core.Idle())
            session->idle->Quiet();
          else
            session->idle->Busy();
        }
        // Straight on the socket when nothing waits above it.
        if (asio::ip::tcp::socket* socket = stream.ReadableSocket()) {
          if (std::exchange(session->parkDue, false) && quiet) {
            park(std::move(session), *socket);
            co_return;
          }
          session->readerWaits = true;
          co_await io::AsyncWaitReadable(
              *socket, asio::bind_cancellation_slot(session->readerWait.slot(),
                                                    asio::redirect_error(asio::use_awaitable, ec)));
          session->readerWaits = false;
          if (session->parkDue && ec == asio::error::operation_aborted) {
            ec.clear();
            continue;
          }
        } else {
          co_await stream.WaitReadable(ec);
        }
        if (ec) break;
      }
      buffer = takeReadBuffer();
      std::size_t n = co_await stream.ReadSome(std::span<char>(buffer.get(), kReadBuffer), ec);
      if (ec) break;
      session->quiet = false;
      if (!core.Feed(std::span<const char>(buffer.get(), n))) break;
      if (!core.WantRead()) {
        // The session is over (GOAWAY): the writer sends what is left.
        graceful = true;
        break;
      }
    }
  }
  if (session->idle) session->idle->Stop();
  // The client is gone or misbehaved: a write stuck on it must end too.
  if (!graceful) stream.Close();
  co_await session->writer.Settle();
  // Handlers still running see their streams reset and their requests
  // cancelled; they keep the core alive until they return, and their output
  // has no writer to go to.
  core.OnOutput(nullptr);
  core.End();
  stream.Close();
}

}  // namespace

Task<void> ServeSession(std::unique_ptr<io::Stream> stream, http::Handler& handler) {
  return ServeSession(std::move(stream), handler, Limits{});
}

Task<void> ServeSession(std::unique_ptr<io::Stream> stream, http::Handler& handler, Limits limits) {
  return serve(std::make_shared<Session>(std::move(stream), handler, limits), ErrorCode(), false);
}

}  // namespace platform::http2
