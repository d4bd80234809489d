#include "platform/httpclient/client.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair around
// awaitable operators as a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "platform/http1/h1_codec.hpp"
#include "platform/httpclient/errors.hpp"
#include "platform/httpclient/request_writer.hpp"
#include "platform/httpclient/response_body.hpp"
#include "platform/httpclient/upstream_conn.hpp"
#include "platform/io/tcp_stream.hpp"
#include "platform/memory/thread_spares.hpp"
#include "platform/text/comma_list.hpp"
#include "platform/text/quote.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

bool hasPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  return host.find(':') != std::string_view::npos;
}

// The map's room and strings come from its thread's spares (see Header):
// reserving an exact size here would cost a heap call per answer.
http::Header toHeader(const http1::ResponseHead& head) {
  http::Header header;
  header.Assign(head.fields);
  return header;
}

// The fields a final answer's handling looks at, found while its header is
// built.
struct AnswerFields {
  const http1::FieldView* contentLength = nullptr;  // the first kept one
  const http1::FieldView* contentEncoding = nullptr;
};

// The final answer's header, Content-Length left out when dropLength, and
// the Trailer names, from one pass over its fields.
http::Header toAnswerHeader(const http1::ResponseHead& head, bool dropLength,
                            std::vector<std::string>& declaredTrailers, AnswerFields& found) {
  bool lengthFound = false;
  for (const auto& f : head.fields) {
    switch (f.name.size()) {
      case 7:
        if (http::EqualFold(f.name, "Trailer"))
          text::ForEachListItem(f.value, text::EmptyItems::kSkip, [&](std::string_view item) {
            declaredTrailers.emplace_back(item);
          });
        break;
      case 14:
        if (http::EqualFold(f.name, "Content-Length")) {
          lengthFound = true;
          if (!found.contentLength && !dropLength) found.contentLength = &f;
        }
        break;
      case 16:
        if (!found.contentEncoding && http::EqualFold(f.name, "Content-Encoding"))
          found.contentEncoding = &f;
        break;
      default:
        break;
    }
  }
  // The fields are copied into the strings of the last answer's map where
  // it can be had (see Header::Assign).
  http::Header header;
  header.Assign(head.fields);
  if (dropLength && lengthFound) header.Del("Content-Length");
  return header;
}

// The field lists of answer heads being read, kept per thread for the next
// exchange: each head would otherwise cost its list a heap call.
constexpr std::size_t kSpareFieldLists = 32;
constexpr std::size_t kLargestFieldList = 64;

struct FieldListTag;
using SpareFieldLists =
    memory::ThreadSpares<std::vector<http1::FieldView>, kSpareFieldLists, FieldListTag>;

// An answer head whose field list is a spare of its thread while it lives.
struct ReadHead {
  http1::ResponseHead head;
  ReadHead() { SpareFieldLists::Take(head.fields); }
  ~ReadHead() {
    if (head.fields.capacity() > kLargestFieldList) return;
    head.fields.clear();
    SpareFieldLists::Give(head.fields);
  }
  ReadHead(const ReadHead&) = delete;
  ReadHead& operator=(const ReadHead&) = delete;
};

// Where the request goes: "host:port" of the upstream, or of the proxy the
// environment names for it (viaProxy). False with error set when the request
// cannot be sent at all.
bool chooseAddress(const http::Request& req, const ProxyEnv& env, std::string& address,
                   bool& viaProxy, std::string& error) {
  if (!http::EqualFold(req.url.scheme, "http")) {
    error = "unsupported protocol scheme " + text::Quote(req.url.scheme, text::ControlEscape::kHex);
    return false;
  }
  if (req.url.host.empty()) {
    error = "no Host in request URL";
    return false;
  }
  ProxyChoice proxy = ChooseProxy(env, req.url.scheme, req.url.host);
  if (!proxy.error.empty()) {
    error = proxy.error;
    return false;
  }
  viaProxy = !proxy.proxyHost.empty();
  address = proxy.proxyHost;
  if (address.empty()) address = hasPort(req.url.host) ? req.url.host : req.url.host + ":80";
  return true;
}

// What one attempt has learnt while sending the request.
struct Attempt {
  bool bodySent = false;  // the body went out, or there is none
  std::string failure;
  bool requestFault = false;
  // Set when the upstream stopped taking the body: the text of that write
  // failure, which stands unless an answer is read within the bound.
  std::string abandoned;
  std::optional<asio::steady_timer> deadline;
};

// Sends the body. True when the exchange goes on to read the answer: the
// body went whole, or the upstream stopped taking it and may have answered.
Task<bool> sendBody(UpstreamConn& conn, RequestBodyWriter& body, Attempt& at,
                    std::chrono::steady_clock::duration earlyAnswerWait) {
  std::string error;
  switch (co_await body.Send(conn.lease->Stream(), error)) {
    case BodySent::kWhole:
      co_return true;
    case BodySent::kUpstreamFailed:
      at.abandoned = std::move(error);
      if (!at.deadline) at.deadline.emplace(conn.lease->Stream().Executor());
      at.deadline->expires_after(earlyAnswerWait);
      co_return true;
    case BodySent::kRequestFailed:
      at.requestFault = true;
      break;
    case BodySent::kBadLength:
      break;
  }
  at.failure = std::move(error);
  co_return false;
}

// Sends the head, then the body unless it waits for "100 Continue" (whose
// wait then starts).
Task<void> sendRequest(UpstreamConn& conn, const Prepared& prepared, RequestBodyWriter& body,
                       Attempt& at, const ClientSettings& settings) {
  at.bodySent = !prepared.hasBody;
  ErrorCode ec;
  co_await conn.lease->Stream().Write(prepared.head, ec);
  if (ec) {
    at.failure = "write: " + ec.message();
    co_return;
  }
  if (!at.bodySent && !prepared.expectContinue) {
    at.bodySent = true;
    co_await sendBody(conn, body, at, settings.earlyAnswerWait);
  }
  if (at.failure.empty() && !at.bodySent) {
    at.deadline.emplace(conn.lease->Stream().Executor());
    at.deadline->expires_after(settings.expectContinueTimeout);
  }
}

// Why a head could not be read, for a read that failed (not for lack of
// room).
std::string headReadFailure(const ErrorCode& ec) {
  return ec == asio::error::eof ? "upstream closed the connection before answering"
                                : "read: " + ec.message();
}

std::string headTooLarge(const ClientSettings& settings) {
  return "upstream answer headers exceed " + std::to_string(settings.maxHeaderBytes) + " bytes";
}

bool finalStatus(int status) {
  return status < 100 || status >= 200 || status == 101;
}

// Reads up to the final answer's head, relaying the informational answers
// before it (and sending a body that waited for "100 Continue"). False with
// at.failure set when no final head came. Each head is read in this frame
// rather than a nested one: every awaited coroutine costs a frame and a
// resumption per exchange.
Task<bool> readFinalHead(UpstreamConn& conn, const Prepared& prepared, RequestBodyWriter& body,
                         Attempt& at, const InformationalSink& onInformational,
                         http1::ResponseHead& head, std::size_t& headLength,
                         const ClientSettings& settings) {
  std::string& failure = at.failure;
  int informational = 0;
  while (true) {
    http1::HeadScan scan;
    http1::ParseResult parsed;
    ErrorCode ec;
    while (true) {
      parsed = http1::ParseResponseHead(conn.buf.Bytes(), head, scan, settings.maxHeaderBytes);
      if (parsed.status != http1::ParseStatus::kIncomplete) break;
      bool timedOut = false;
      const char* before = conn.View().data();
      // Bounded while waiting for "100 Continue", and once the upstream has
      // stopped taking the body.
      bool bounded = (prepared.expectContinue && !at.bodySent) || !at.abandoned.empty();
      if (!co_await conn.Fill(settings.maxHeaderBytes + kReadChunk, ec,
                              bounded ? &*at.deadline : nullptr, &timedOut)) {
        if (!at.abandoned.empty()) {
          // No answer came: the failed write is what went wrong.
          failure = at.abandoned;
          co_return false;
        }
        if (timedOut) {
          // No 100 in time: send the body anyway, as the upstream may simply
          // not know the expectation.
          at.bodySent = true;
          if (!co_await sendBody(conn, body, at, settings.earlyAnswerWait)) co_return false;
          continue;
        }
        if (ec == asio::error::no_buffer_space) {
          parsed.status = http1::ParseStatus::kTooLarge;
          break;
        }
        failure = headReadFailure(ec);
        co_return false;
      }
      // The bytes moved (to the front, or to a bigger block): scan again.
      if (conn.View().data() != before) scan = {};
    }
    if (parsed.status == http1::ParseStatus::kTooLarge) {
      failure = headTooLarge(settings);
      co_return false;
    }
    if (parsed.status != http1::ParseStatus::kComplete) {
      failure = "malformed HTTP answer from upstream";
      co_return false;
    }
    headLength = parsed.consumed;

    const int status = head.status;
    if (finalStatus(status)) co_return true;
    if (++informational > settings.maxInformational) {
      at.failure = "too many 1xx informational answers";
      co_return false;
    }
    http::Header header = toHeader(head);
    conn.Consume(headLength);
    if (onInformational) co_await onInformational(status, header);
    if (status == 100 && !at.bodySent) {
      at.bodySent = true;
      if (!co_await sendBody(conn, body, at, settings.earlyAnswerWait)) co_return false;
    }
  }
}

// The answer of a final head: its header as the client will see it, and its
// body, which takes the connection over (except from a 101, whose
// connection becomes the tunnel's). Null with failure set when the answer's
// framing is refused; conn is then left as it was.
std::unique_ptr<Response> buildAnswer(std::unique_ptr<UpstreamConn>& conn,
                                      const http1::ResponseHead& head, std::size_t headLength,
                                      const http::Request& req, const Prepared& prepared,
                                      const Attempt& at, std::string& failure) {
  const int status = head.status;
  auto answer = std::make_unique<Response>();
  answer->status = status;
  http1::Framing framing = http1::ResponseFraming(head, req.method);
  if (framing.error != http1::FramingError::kNone) {
    failure = "malformed framing in upstream answer";
    return nullptr;
  }
  // A length beside chunked framing was not what framed the body
  // (RFC 9112 section 6.3), and a 204 has no content to measure.
  AnswerFields found;
  answer->header = toAnswerHeader(head, framing.kind == http1::BodyKind::kChunked || status == 204,
                                  answer->declaredTrailers, found);
  // Read while the views still point at the head, which the Consume below
  // gives up.
  const std::int64_t declared =
      found.contentLength ? http1::ParseContentLength(found.contentLength->value) : -1;
  const bool gzipEncoded =
      found.contentEncoding && http::EqualFold(found.contentEncoding->value, "gzip");
  // An answer that came before the body was sent leaves the upstream
  // expecting body bytes: the connection cannot carry another exchange.
  bool keepAlive = http1::KeepAlive(head.versionMajor, head.versionMinor, head.fields) &&
                   !framing.mustClose && at.bodySent && at.abandoned.empty();
  conn->Consume(headLength);
  if (framing.kind == http1::BodyKind::kLength) {
    answer->contentLength = framing.length;
  } else if (framing.kind == http1::BodyKind::kNone) {
    answer->contentLength = declared >= 0 ? declared : (req.method == "HEAD" ? -1 : 0);
  }

  if (status == 101) {
    const std::string* upgrade = answer->header.Get("Upgrade");
    if (upgrade && !upgrade->empty() && http::HasToken(answer->header, "Connection", "Upgrade")) {
      answer->upgradedBuffered.assign(conn->View());
      answer->upgraded = conn->lease->TakeStream();
    }
    answer->body = NewEmptyBody();
    return answer;
  }

  bool gunzip = false;
  if (prepared.addedGzip && framing.kind != http1::BodyKind::kNone) {
    if (gzipEncoded) {
      gunzip = true;
      answer->header.Del("Content-Encoding");
      answer->header.Del("Content-Length");
      answer->contentLength = -1;
      answer->uncompressed = true;
    }
  }
  // The body watches the cancellation from here on.
  answer->body = NewStreamedBody(std::move(conn), framing, keepAlive, gunzip, req.cancel);
  return answer;
}

}  // namespace

Client::Client(Pool& pool, const ProxyEnv* proxyEnv, ClientSettings settings, Connect connect)
    : pool_(pool), proxyEnv_(proxyEnv), settings_(settings), connect_(std::move(connect)) {}

Client& Client::Process() {
  static Client* client = new Client(Pool::Process(), nullptr);
  return *client;
}

Task<std::unique_ptr<Response>> Client::RoundTrip(http::Request& req,
                                                  const InformationalSink& onInformational,
                                                  Failure& out) {
  out = {};
  std::string& error = out.text;
  std::string address;
  bool viaProxy = false;
  if (!chooseAddress(req, proxyEnv_ ? *proxyEnv_ : ProxyEnv::Process(), address, viaProxy, error))
    co_return nullptr;
  RequestBodyWriter body(req);
  // A client waiting for "100 Continue" sends nothing before it, so only a
  // body not waiting for it can be looked at first.
  if (req.body && req.contentLength < 0 && !http::HasToken(req.header, "Expect", "100-continue") &&
      !co_await body.Peek(error)) {
    out.requestBody = true;
    co_return nullptr;
  }
  Prepared prepared;
  if (!PrepareHead(req, viaProxy, body.Empty(), prepared, error)) co_return nullptr;

  for (int attempt = 0;; ++attempt) {
    auto conn = std::make_unique<UpstreamConn>();
    const bool fresh = attempt > 0;
    // Two statements: g++ 12 evaluates both arms of a conditional whose
    // arms are co_await expressions.
    if (connect_) {
      conn->lease = co_await connect_(address, fresh, req.cancel, error);
    } else {
      if (!fresh) conn->lease = TakeReady(pool_, address, co_await asio::this_coro::executor);
      if (!conn->lease)
        conn->lease = co_await Acquire(pool_, address, fresh, req.cancel, error, settings_.dial);
    }
    if (!conn->lease) co_return nullptr;

    // Until the answer's head is in: the answer body watches on its own.
    bool cancelled = false;
    http::Cancellation::Watch watch(req.cancel, [&cancelled, lease = conn->lease.get()] {
      cancelled = true;
      lease->Close();
    });

    Attempt at;
    if (prepared.hasBody) {
      co_await sendRequest(*conn, prepared, body, at, settings_);
    } else {
      // Only the head to send: written from this frame, and mostly at once.
      at.bodySent = true;
      ErrorCode ec;
      std::size_t sent = 0;
      if (io::TcpStream* tcp = conn->lease->Tcp()) {
        const asio::const_buffer head(prepared.head.data(), prepared.head.size());
        sent = tcp->WriteNow(std::span<const asio::const_buffer>(&head, 1), ec);
      }
      if (!ec && sent < prepared.head.size())
        co_await conn->lease->Stream().Write(std::string_view(prepared.head).substr(sent), ec);
      if (ec) at.failure = "write: " + ec.message();
    }
    ReadHead read;
    http1::ResponseHead& head = read.head;
    std::size_t headLength = 0;
    bool finalHead = false;
    if (at.failure.empty() && at.bodySent && at.abandoned.empty()) {
      // The usual exchange, whose final head comes first with no time bound
      // to keep, reads it in this frame: a nested coroutine would cost a
      // frame per exchange. A 1xx, or a head that does not parse, goes the
      // general way below, which starts again from the buffered bytes.
      http1::HeadScan scan;
      ErrorCode ec;
      for (;;) {
        const http1::ParseResult parsed =
            http1::ParseResponseHead(conn->buf.Bytes(), head, scan, settings_.maxHeaderBytes);
        if (parsed.status == http1::ParseStatus::kComplete && finalStatus(head.status)) {
          headLength = parsed.consumed;
          finalHead = true;
          break;
        }
        if (parsed.status != http1::ParseStatus::kIncomplete) break;
        const char* before = conn->View().data();
        if (!co_await conn->Fill(settings_.maxHeaderBytes + kReadChunk, ec)) {
          at.failure =
              ec == asio::error::no_buffer_space ? headTooLarge(settings_) : headReadFailure(ec);
          break;
        }
        // The bytes moved (to the front, or to a bigger block): scan again.
        if (conn->View().data() != before) scan = {};
      }
    }
    if (!finalHead && at.failure.empty())
      finalHead = co_await readFinalHead(*conn, prepared, body, at, onInformational, head,
                                         headLength, settings_);
    if (finalHead) {
      if (auto answer = buildAnswer(conn, head, headLength, req, prepared, at, at.failure))
        co_return answer;
    }

    if (at.requestFault) {
      error = std::move(at.failure);
      out.requestBody = true;
      co_return nullptr;
    }
    if (cancelled || (req.cancel && req.cancel->Cancelled())) {
      error = "request canceled";
      co_return nullptr;
    }
    // A pooled connection the upstream closed as we picked it up: one more
    // try on a new connection, when nothing of the request is lost by it.
    if (attempt == 0 && conn->lease->Reused() && conn->received == 0 && !prepared.hasBody) continue;
    error = at.failure;
    co_return nullptr;
  }
}

}  // namespace platform::httpclient
