#include "platform/http2/h2_session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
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

// Moves bytes between the stream and the core: a reader and a writer, the
// writer asleep on a timer that the core's output wakes. Lives in the
// session's coroutine frame; one loop thread.
class Driver {
 public:
  Driver(io::Stream& stream, Core& core)
      : stream_(stream),
        core_(core),
        wake_(stream.Executor(), asio::steady_timer::time_point::max()) {
    core_.OnOutput([this] { wake_.cancel(); });
  }

  Task<void> ReadLoop() {
    std::unique_ptr<char[]> buffer;
    bool graceful = false;
    ErrorCode ec;
    while (!writeDone_) {
      // No buffer is held while the client is quiet: between requests a
      // connection keeps nothing of ours but the session.
      buffer.reset();
      if (core_.Idle() && !writing_) stream_.Idle();
      co_await stream_.WaitReadable(ec);
      if (ec || writeDone_) break;
      buffer = std::make_unique_for_overwrite<char[]>(kReadBuffer);
      std::size_t n = co_await stream_.ReadSome(std::span<char>(buffer.get(), kReadBuffer), ec);
      if (ec || writeDone_) break;
      if (!core_.Feed(std::span<const char>(buffer.get(), n))) break;
      if (!core_.WantRead()) {
        // The session is over (GOAWAY): the writer sends what is left.
        graceful = true;
        break;
      }
    }
    readDone_ = true;
    // The client is gone or misbehaved: a write stuck on it must end too.
    if (!graceful) stream_.Close();
    wake_.cancel();
  }

  Task<void> WriteLoop() {
    std::string out;
    ErrorCode ec;
    for (;;) {
      core_.Drain(out, kWriteGather);
      if (!out.empty()) {
        writing_ = true;
        co_await stream_.Write(std::string_view(out), ec);
        writing_ = false;
        out.clear();
        if (ec) break;
        if (core_.Idle()) std::string().swap(out);
        continue;
      }
      if (readDone_) break;
      if (!core_.WantRead() && !core_.WantWrite()) break;
      ErrorCode ignored;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    writeDone_ = true;
    stream_.Close();
  }

 private:
  io::Stream& stream_;
  Core& core_;
  asio::steady_timer wake_;
  bool writing_ = false;
  bool readDone_ = false;
  bool writeDone_ = false;
};

}  // namespace

Task<void> ServeSession(std::unique_ptr<io::Stream> stream, http::Handler& handler) {
  co_await ServeSession(std::move(stream), handler, Limits{});
}

Task<void> ServeSession(std::unique_ptr<io::Stream> stream, http::Handler& handler, Limits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto core = NewCore(handler, stream->Executor(), stream->RemoteAddress(), limits);
  {
    Driver driver(*stream, *core);
    core->Start();
    co_await (driver.ReadLoop() && driver.WriteLoop());
  }
  // Handlers still running see their streams reset and their requests
  // cancelled; they keep the core alive until they return.
  core->End();
  stream->Close();
}

}  // namespace platform::http2
