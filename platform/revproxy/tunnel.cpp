/*
 * Carries a protocol switch from the upstream's 101 to the end of the tunnel. The checks come
 * first, while the response writer can still send a 502; once the client connection is taken over,
 * a failure can only be logged and the streams closed. The 101 head then goes straight to the
 * client stream, and two relays run side by side, one per direction. Whichever relay ends first
 * closes both streams, which ends the other.
 */
#include "platform/revproxy/tunnel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "platform/http/status.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/log/log.hpp"
#include "platform/revproxy/error_response.hpp"
#include "platform/revproxy/hop_headers.hpp"
#include "platform/text/quote.hpp"

namespace platform::revproxy {

namespace {

// A running tunnel holds two of these buffers, one per direction: 32768 bytes.
constexpr std::size_t kRelayBufferBytes = 16384;

// Copies one direction until it ends, then ends the other by closing both
// streams: the tunnel has no half-close.
Task<void> relay(io::Stream& from, io::Stream& to, std::string pending) {
  ErrorCode ec;
  // These bytes arrived before the relay started, so they must go out ahead of anything read from
  // the stream, or the order breaks.
  if (!pending.empty()) co_await to.Write(pending, ec);
  if (!ec) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kRelayBufferBytes);
    while (true) {
      std::size_t n = co_await from.ReadSome(std::span<char>(buffer.get(), kRelayBufferBytes), ec);
      if (ec || n == 0) break;
      co_await to.Write(std::string_view(buffer.get(), n), ec);
      if (ec) break;
    }
  }
  from.Close();
  to.Close();
}

}  // namespace

Task<void> SwitchProtocols(http::ResponseWriter& w, const http::Request& in,
                           const http::Request& out, httpclient::Response& answer) {
  const std::string answerProtocol = UpgradeType(answer.header);
  const std::string requestedProtocol = UpgradeType(out.header);
  if (!PrintableAscii(answerProtocol)) {
    co_await DefaultErrorResponse(w, "backend tried to switch to invalid protocol " +
                                         text::Quote(answerProtocol, text::ControlEscape::kNamed));
    co_return;
  }
  // The comparison ignores case, so an answer of "WebSocket" satisfies a request for "websocket".
  if (!http::EqualFold(answerProtocol, requestedProtocol)) {
    co_await DefaultErrorResponse(
        w, "backend tried to switch protocol " +
               text::Quote(answerProtocol, text::ControlEscape::kNamed) + " when " +
               text::Quote(requestedProtocol, text::ControlEscape::kNamed) + " was requested");
    co_return;
  }
  if (!answer.upgraded) {
    co_await DefaultErrorResponse(
        w, "internal error: 101 switching protocols response with non-writable body");
    co_return;
  }
  auto taken = w.TakeOver();
  if (!taken) {
    co_await DefaultErrorResponse(
        w, "protocols cannot be switched on a connection of kind " + std::string(w.Kind()));
    co_return;
  }
  std::unique_ptr<io::Stream> upstream = std::move(answer.upgraded);
  io::Stream* upstreamRaw = upstream.get();
  // Cancelling the client's request closes the upstream stream, which ends the relays. The
  // callback holds a raw pointer, so the watch is declared after upstream and is therefore
  // destroyed before it.
  http::Cancellation::Watch watch(in.cancel, [upstreamRaw] { upstreamRaw->Close(); });

  if (!taken->stream) {
    log::Print("http: proxy error: Hijack failed on protocol switch: no connection to take over");
    upstream->Close();
    co_return;
  }
  std::unique_ptr<io::Stream> client = std::move(taken->stream);

  // The response writer no longer owns the connection, so the head is built here, with the
  // upstream's own header fields.
  std::string head;
  http1::AppendResponseHead(head, 101, answer.header);
  ErrorCode ec;
  co_await client->Write(head, ec);
  if (ec) {
    log::Print("http: proxy error: response write: " + ec.message());
    client->Close();
    upstream->Close();
    co_return;
  }

  using namespace boost::asio::experimental::awaitable_operators;
  // The && waits for both relays, which keeps the two streams alive in this frame until neither
  // relay uses them.
  co_await (relay(*client, *upstream, std::move(taken->buffered)) &&
            relay(*upstream, *client, std::move(answer.upgradedBuffered)));
}

}  // namespace platform::revproxy
