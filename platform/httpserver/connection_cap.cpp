#include "platform/httpserver/connection_cap.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::httpserver {

namespace asio = boost::asio;
using io::ErrorCode;
using task::Task;

namespace {

// A TLS stream that holds a place of the cap for as long as it exists. It
// only forwards, returning the inner stream's operations themselves, so it
// adds no coroutine frame of its own.
class CountedStream final : public tls::TlsStream {
 public:
  CountedStream(std::unique_ptr<tls::TlsStream> inner, std::shared_ptr<ConnectionCap> cap)
      : inner_(std::move(inner)), cap_(std::move(cap)) {}
  // Release posts a wake-up, which allocates: out of memory there ends the
  // process, as it would anywhere on a loop.
  // NOLINTNEXTLINE(bugprone-exception-escape)
  ~CountedStream() override {
    inner_.reset();  // the descriptor goes before the place does
    cap_->Release();
  }

  Task<std::size_t> ReadSome(std::span<char> into, ErrorCode& ec) override {
    return inner_->ReadSome(into, ec);
  }
  Task<void> Write(std::span<const asio::const_buffer> pieces, ErrorCode& ec) override {
    return inner_->Write(pieces, ec);
  }
  using io::Stream::Write;
  Task<void> WaitReadable(ErrorCode& ec) override { return inner_->WaitReadable(ec); }
  bool PeerClosed() override { return inner_->PeerClosed(); }
  void Idle() override { inner_->Idle(); }
  void Close() override { inner_->Close(); }
  const std::string& RemoteAddress() const override { return inner_->RemoteAddress(); }
  asio::any_io_executor Executor() override { return inner_->Executor(); }
  asio::ip::tcp::socket* ReadableSocket() override { return inner_->ReadableSocket(); }
  Task<bool> Handshake(std::string& error) override { return inner_->Handshake(error); }
  std::string_view Alpn() const override { return inner_->Alpn(); }
  std::string_view FirstBytes() const override { return inner_->FirstBytes(); }
  Task<void> WriteRaw(std::string_view bytes, ErrorCode& ec) override {
    return inner_->WriteRaw(bytes, ec);
  }

 private:
  std::unique_ptr<tls::TlsStream> inner_;
  std::shared_ptr<ConnectionCap> cap_;
};

}  // namespace

ConnectionCap::ConnectionCap(asio::any_io_executor acceptLoop, std::size_t max)
    : max_(max),
      acceptLoop_(acceptLoop),
      wake_(acceptLoop, asio::steady_timer::time_point::max()) {}

task::Task<void> ConnectionCap::WaitForRoom() {
  // A release posts its wake-up to this loop, so it lands either before the
  // check (which then sees the room) or on the wait begun right after it.
  while (Full()) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    io::ErrorCode ignored;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

std::unique_ptr<tls::TlsStream> ConnectionCap::Count(std::unique_ptr<tls::TlsStream> stream) {
  if (!stream) return stream;
  open_.fetch_add(1, std::memory_order_acq_rel);
  return std::make_unique<CountedStream>(std::move(stream), shared_from_this());
}

void ConnectionCap::Release() {
  // Only a release from a full gate can have a waiter to wake.
  if (open_.fetch_sub(1, std::memory_order_acq_rel) >= max_)
    asio::post(acceptLoop_, [self = shared_from_this()] { self->wake_.cancel(); });
}

}  // namespace platform::httpserver
