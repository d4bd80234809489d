#include "platform/revproxy/engine.hpp"

#include <memory>

#include "platform/http/status.hpp"
#include "platform/log/log.hpp"
#include "platform/revproxy/error_response.hpp"
#include "platform/revproxy/flush_rule.hpp"
#include "platform/revproxy/hop_headers.hpp"
#include "platform/revproxy/tunnel.hpp"

namespace platform::revproxy {

namespace {

// A request body that broke its framing is the client's fault: it gets the
// server layer's plain 400, and the connection ends with it, as the rest of
// the body cannot be told apart from a next request.
Task<void> refuseRequestBody(http::ResponseWriter& w) {
  std::string text = "400 ";
  text.append(http::StatusText(400));
  http::Header& map = w.HeaderMap();
  map.clear();
  map.Set("Content-Type", "text/plain; charset=utf-8");
  map.Set("Connection", "close");
  ErrorCode ec;
  co_await w.WriteHeader(400, ec);
  co_await w.Write(std::string_view(text), ec);
}

}  // namespace

Engine::Engine(Director director, httpclient::Client* client)
    : director_(std::move(director)), client_(client) {}

Task<void> Engine::Serve(http::ResponseWriter& w, http::Request& r) {
  Outgoing out = PrepareOutgoing(r, director_);
  if (!out.error.empty()) {
    co_await DefaultErrorResponse(w, out.error);
    co_return;
  }

  // Informational answers are relayed from inside the upstream call, which
  // runs on this task: none can arrive once it has returned.
  httpclient::InformationalSink relay = [&w](int status, const http::Header& header) -> Task<void> {
    http::Header& map = w.HeaderMap();
    for (const auto& f : header) map.Add(f.name, f.value);
    ErrorCode ec;
    co_await w.WriteHeader(status, ec);
    map.clear();
  };
  httpclient::Client& client = client_ ? *client_ : httpclient::Client::Process();
  httpclient::Failure failure;
  auto received = co_await client.RoundTrip(out.request, relay, failure);
  if (!received) {
    if (failure.requestBody)
      co_await refuseRequestBody(w);
    else
      co_await DefaultErrorResponse(w, failure.text);
    co_return;
  }
  if (received->status == 101) {
    co_await SwitchProtocols(w, r, out.request, *received);
    co_return;
  }
  // The body is copied in this frame, not a nested one: each awaited
  // coroutine costs a frame and a resumption per request.
  httpclient::Response& answer = *received;
  RemoveHopHeaders(answer.header);
  const bool flushEach = ImmediateFlush(answer.header, answer.contentLength != -1);
  // The answer's fields move over (nothing reads them after this), and so
  // does its whole vector when the writer's map has none of its own yet.
  http::Header& map = w.HeaderMap();
  if (map.Fields().capacity() == 0) {
    map = std::move(answer.header);
  } else {
    for (auto& f : answer.header) map.Add(std::move(f));
  }
  answer.header.clear();
  if (!answer.declaredTrailers.empty()) {
    std::string names;
    for (const auto& name : answer.declaredTrailers) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    map.Add("Trailer", names);
  }

  ErrorCode ec;
  if (!w.WriteHeaderNow(answer.status, ec)) co_await w.WriteHeader(answer.status, ec);
  if (flushEach) co_await w.Flush(ec);

  CopyBuffer buffer;
  bool failed = false;
  bool clientGone = false;
  // A body of known length ends with its last byte: the read that would
  // only say so is skipped.
  std::int64_t left = answer.uncompressed ? -1 : answer.contentLength;
  while (true) {
    ErrorCode readError;
    std::size_t n = answer.body->ReadReady(buffer.Bytes());
    if (n == 0) n = co_await answer.body->Read(buffer.Bytes(), readError);
    if (n > 0) {
      if (left > 0) left -= static_cast<std::int64_t>(n);
      ErrorCode writeError;
      const std::span<const char> piece(buffer.Bytes().data(), n);
      if (!w.WriteNow(piece, writeError)) co_await w.Write(piece, writeError);
      if (!writeError && flushEach) co_await w.Flush(writeError);
      if (writeError) {
        failed = clientGone = true;
        break;
      }
      if (n == buffer.Bytes().size()) buffer.Widen();
    }
    if (readError) {
      clientGone = r.cancel->Cancelled();
      if (!clientGone)
        log::Print("http: proxy read error during body copy: " + readError.message());
      failed = true;
      break;
    }
    if (n == 0 || left == 0) break;
  }
  answer.body->Close();
  if (failed) {
    // What was copied before an upstream failure still reaches the client,
    // so the answer is visibly cut short rather than missing.
    if (!clientGone) co_await w.Flush(ec);
    w.Abort();
    co_return;
  }

  const http::Header& trailer = answer.body->Trailer();
  if (trailer.empty()) co_return;
  // Flushing first makes the server frame the answer as chunked (HTTP/1.1),
  // which is what carries trailers. Declared or not, every trailer the
  // upstream sent goes to the client after the body.
  co_await w.Flush(ec);
  http::Header& trailers = w.TrailerMap();
  for (const auto& f : trailer) trailers.Add(f.name, f.value);
}

}  // namespace platform::revproxy
