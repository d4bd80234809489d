#include "platform/http2/h2_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http2 {

namespace asio = boost::asio;
using io::ErrorCode;
using task::Task;

namespace {

// One TLS record's worth of plaintext per read.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Frames gathered per write; the last frame may pass it by one frame.
constexpr std::size_t kWriteGather = 32 * 1024;

// The writing half of a session. An idle connection costs one coroutine
// (the reader, waiting for the client), so the writer is a task that only
// exists while there is something to send: output starts it, and it ends
// once the core has nothing more. Lives in the session's coroutine frame;
// one loop thread.
class SessionWriter {
 public:
  SessionWriter(io::Stream& stream, SessionCore& core)
      : stream_(stream),
        core_(core),
        done_(stream.Executor(), asio::steady_timer::time_point::max()) {
    core_.OnOutput([this] { schedule(); });
  }
  ~SessionWriter() { core_.OnOutput(nullptr); }

  // Whether a write is under way (the connection is not quiet).
  bool Busy() const { return running_; }

  // Waits until no writer task is left, so the frame it lives in may go.
  Task<void> Settle() {
    while (running_) {
      ErrorCode ignored;
      co_await done_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

 private:
  void schedule() {
    if (running_) return;  // the running task drains again after each write
    running_ = true;
    // Posted: output is announced from inside nghttp2 callbacks, where the
    // session must not be drained.
    asio::post(stream_.Executor(),
               [this] { asio::co_spawn(stream_.Executor(), run(), asio::detached); });
  }

  Task<void> run() {
    std::string out;
    ErrorCode ec;
    for (;;) {
      core_.Drain(out, kWriteGather);
      if (out.empty()) break;
      co_await stream_.Write(std::string_view(out), ec);
      out.clear();
      if (ec) break;
    }
    // Nothing left either way (a finished session, or a client that cannot
    // be written to): closing the stream ends the reader too.
    if (ec || (!core_.WantRead() && !core_.WantWrite())) {
      stream_.Close();
    } else if (core_.Idle()) {
      // The last answer is out and the reader waits for the client: the
      // connection is quiet from here.
      core_.Quiet();
      stream_.Idle();
    }
    running_ = false;
    done_.cancel();
  }

  io::Stream& stream_;
  SessionCore& core_;
  asio::steady_timer done_;
  bool running_ = false;
};

}  // namespace

Task<void> ServeSession(std::unique_ptr<io::Stream> stream, http::Handler& handler) {
  return ServeSession(std::move(stream), handler, Limits{});
}

Task<void> ServeSession(std::unique_ptr<io::Stream> stream, http::Handler& handler, Limits limits) {
  auto core = NewSessionCore(handler, stream->Executor(), stream->RemoteAddress(), limits);
  {
    SessionWriter writer(*stream, *core);
    std::unique_ptr<char[]> buffer;
    bool graceful = false;
    ErrorCode ec;
    for (;;) {
      // No buffer is held while the client is quiet: between requests a
      // connection keeps nothing of ours but the session.
      buffer.reset();
      if (core->Idle() && !writer.Busy()) {
        core->Quiet();
        stream->Idle();
      }
      // Straight on the socket when nothing waits above it: a nested
      // coroutine would be one more frame held for as long as the client
      // is quiet.
      if (asio::ip::tcp::socket* socket = stream->ReadableSocket())
        co_await socket->async_wait(asio::socket_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      else
        co_await stream->WaitReadable(ec);
      if (ec) break;
      buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
      std::size_t n = co_await stream->ReadSome(std::span<char>(buffer.get(), kReadBuffer), ec);
      if (ec) break;
      if (!core->Feed(std::span<const char>(buffer.get(), n))) break;
      if (!core->WantRead()) {
        // The session is over (GOAWAY): the writer sends what is left.
        graceful = true;
        break;
      }
    }
    buffer.reset();
    // The client is gone or misbehaved: a write stuck on it must end too.
    if (!graceful) stream->Close();
    co_await writer.Settle();
  }
  // Handlers still running see their streams reset and their requests
  // cancelled; they keep the core alive until they return.
  core->End();
  stream->Close();
}

}  // namespace platform::http2
