#include "platform/httpclient/client.hpp"

// g++ 12 misreads the coroutine frame's own operator new/delete pair around
// awaitable operators as a mismatch (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>

#include "platform/http1/h1_codec.hpp"
#include "platform/httpclient/errors.hpp"
#include "platform/httpclient/host_header.hpp"
#include "platform/httpclient/inflater.hpp"
#include "platform/io/tcp_stream.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Reads from the upstream come in pieces of this size; the buffer grows past
// it only for a head that does not fit.
constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kRequestBodyBuffer = 32768;

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c > 0x7e) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool validFieldValue(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool hasPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    return close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':';
  }
  return host.find(':') != std::string_view::npos;
}

std::vector<std::string> splitNames(const http::Header& header, std::string_view name) {
  std::vector<std::string> names;
  for (auto value : header.Values(name)) {
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) names.emplace_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return names;
}

// Bytes that are written before they are read, so growing them does not
// zero them first (a vector would clear 16 KiB per exchange).
class ReadBuffer {
 public:
  char* data() { return bytes_.get(); }
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  // Keeps the first min(size(), n) bytes.
  void resize(std::size_t n) {
    auto grown = std::make_unique_for_overwrite<char[]>(n);
    if (size_ > 0) std::memcpy(grown.get(), bytes_.get(), std::min(size_, n));
    bytes_ = std::move(grown);
    size_ = n;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// The leased connection with the bytes read from it but not yet used.
struct Conn {
  std::unique_ptr<Lease> lease;
  ReadBuffer buf;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t received = 0;  // answer bytes read in all

  std::size_t Buffered() const { return end - begin; }
  std::string_view View() const { return {buf.data() + begin, end - begin}; }
  void Consume(std::size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }

  // Reads more bytes into the buffer, growing it up to limit. Returns false
  // with ec set at the end of the stream or on failure.
  Task<bool> Fill(std::size_t limit, ErrorCode& ec, asio::steady_timer* deadline = nullptr,
                  bool* timedOut = nullptr) {
    using namespace asio::experimental::awaitable_operators;
    if (begin > 0 && end == buf.size()) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= limit) {
        ec = asio::error::no_buffer_space;
        co_return false;
      }
      buf.resize(std::min(limit, std::max(kReadChunk, buf.size() * 2)));
    }
    auto space = asio::buffer(buf.data() + end, buf.size() - end);
    std::size_t n = 0;
    if (deadline) {
      auto result = co_await (lease->Socket().async_read_some(space, kUseTuple) ||
                              deadline->async_wait(kUseTuple));
      if (result.index() == 1) {
        *timedOut = true;
        co_return false;
      }
      std::tie(ec, n) = std::get<0>(result);
    } else {
      std::tie(ec, n) = co_await lease->Socket().async_read_some(space, kUseTuple);
    }
    if (!ec && n == 0) ec = asio::error::eof;
    if (ec) co_return false;
    end += n;
    received += n;
    co_return true;
  }
};

// Reads and frames one answer body, inflating it when asked.
class StreamedBody final : public AnswerBody {
 public:
  StreamedBody(std::unique_ptr<Conn> conn, http1::Framing framing, bool keepAlive, bool gunzip,
               http::Cancellation* cancel)
      : conn_(std::move(conn)),
        kind_(framing.kind),
        remaining_(framing.length),
        keepAlive_(keepAlive),
        cancel_(cancel) {
    if (gunzip) {
      inflater_ = std::make_unique<Inflater>();
      zbuf_.resize(kReadChunk);
    }
    if (kind_ == http1::BodyKind::kNone || (kind_ == http1::BodyKind::kLength && remaining_ == 0)) {
      finish(keepAlive_);
      return;
    }
    if (cancel_) {
      cancel_->OnCancel([this] {
        cancelled_ = true;
        if (conn_) conn_->lease->Close();
      });
    }
  }

  ~StreamedBody() override { Close(); }

  Task<std::size_t> Read(std::span<char> into, ErrorCode& ec) override {
    ec.clear();
    if (done_ || into.empty()) co_return 0;
    if (!conn_) {
      ec = failed_ ? failed_ : MakeError(BodyError::kCanceled);
      co_return 0;
    }
    std::size_t n = inflater_ ? co_await readInflated(into, ec) : co_await readRaw(into, ec);
    if (ec) {
      if (cancelled_) ec = MakeError(BodyError::kCanceled);
      failed_ = ec;
      drop();
    }
    co_return n;
  }

  void Close() override {
    if (!done_) drop();
  }

  const http::Header& Trailer() const override { return trailer_; }

 private:
  void clearCancel() {
    if (cancel_) cancel_->Clear();
    cancel_ = nullptr;
  }

  void finish(bool reusable) {
    done_ = true;
    clearCancel();
    if (!conn_) return;
    // Bytes past the answer's end mean the upstream's framing is not to be
    // trusted: such a connection is never reused.
    conn_->lease->Release(reusable && conn_->Buffered() == 0);
    conn_.reset();
  }

  void drop() {
    clearCancel();
    conn_.reset();  // the lease's destructor closes the connection
  }

  Task<std::size_t> readInflated(std::span<char> into, ErrorCode& ec) {
    while (true) {
      if (zbegin_ == zend_ && !rawDone_) {
        std::size_t n = co_await readRaw(std::span<char>(zbuf_.data(), zbuf_.size()), ec);
        if (ec) co_return 0;
        zbegin_ = 0;
        zend_ = n;
        // readRaw finishes (releasing the connection) at the body's end.
        if (n == 0) rawDone_ = true;
      }
      if (rawDone_ && zbegin_ == zend_) {
        if (!inflater_->AtMemberEnd() && sawCompressed_) ec = MakeError(BodyError::kUnexpectedEof);
        co_return 0;
      }
      sawCompressed_ = true;
      auto step =
          inflater_->Feed(std::span<const char>(zbuf_.data() + zbegin_, zend_ - zbegin_), into);
      zbegin_ += step.consumed;
      if (step.status == Inflater::Status::kError) {
        ec = MakeError(BodyError::kBadGzip);
        co_return 0;
      }
      if (step.produced > 0) co_return step.produced;
    }
  }

  Task<std::size_t> readRaw(std::span<char> into, ErrorCode& ec) {
    if (done_) co_return 0;
    Conn& c = *conn_;
    switch (kind_) {
      case http1::BodyKind::kNone:
        finish(keepAlive_);
        co_return 0;
      case http1::BodyKind::kLength: {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(remaining_, into.size()));
        std::size_t n = 0;
        if (c.Buffered() > 0) {
          n = std::min(want, c.Buffered());
          std::memcpy(into.data(), c.buf.data() + c.begin, n);
          c.Consume(n);
        } else {
          std::tie(ec, n) = co_await c.lease->Socket().async_read_some(
              asio::buffer(into.data(), want), kUseTuple);
          if (!ec && n == 0) ec = asio::error::eof;
          if (ec == asio::error::eof) ec = MakeError(BodyError::kUnexpectedEof);
          if (ec) co_return 0;
        }
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) finish(keepAlive_);
        co_return n;
      }
      case http1::BodyKind::kUntilClose: {
        if (c.Buffered() == 0 && !co_await c.Fill(c.buf.size() + kReadChunk, ec)) {
          if (ec == asio::error::eof) {
            ec.clear();
            finish(false);
          }
          co_return 0;
        }
        std::size_t n = std::min(into.size(), c.Buffered());
        std::memcpy(into.data(), c.buf.data() + c.begin, n);
        c.Consume(n);
        co_return n;
      }
      case http1::BodyKind::kChunked:
        while (true) {
          if (c.Buffered() == 0) {
            c.begin = c.end = 0;
            if (!co_await c.Fill(std::max(c.buf.size(), kReadChunk), ec)) {
              if (ec == asio::error::eof) ec = MakeError(BodyError::kUnexpectedEof);
              co_return 0;
            }
          }
          auto input = c.View().substr(0, into.size());
          auto step = decoder_.Feed(input);
          c.Consume(step.consumed);
          if (step.status == http1::ChunkedDecoder::Status::kMalformed) {
            ec = MakeError(BodyError::kMalformedChunk);
            co_return 0;
          }
          std::size_t n = step.data.size();
          if (n > 0) std::memcpy(into.data(), step.data.data(), n);
          if (step.status == http1::ChunkedDecoder::Status::kDone) {
            trailer_ = decoder_.TakeTrailers();
            finish(keepAlive_);
            co_return n;
          }
          if (n > 0) co_return n;
        }
    }
    co_return 0;
  }

  std::unique_ptr<Conn> conn_;
  http1::BodyKind kind_;
  std::int64_t remaining_;
  bool keepAlive_;
  http::Cancellation* cancel_;
  bool done_ = false;
  bool cancelled_ = false;
  ErrorCode failed_;
  http1::ChunkedDecoder decoder_;
  http::Header trailer_;
  std::unique_ptr<Inflater> inflater_;
  ReadBuffer zbuf_;
  std::size_t zbegin_ = 0;
  std::size_t zend_ = 0;
  bool rawDone_ = false;
  bool sawCompressed_ = false;
};

class EmptyBody final : public AnswerBody {
 public:
  Task<std::size_t> Read(std::span<char>, ErrorCode& ec) override {
    ec.clear();
    co_return 0;
  }
  void Close() override {}
  const http::Header& Trailer() const override { return trailer_; }

 private:
  http::Header trailer_;
};

struct Prepared {
  std::string head;
  bool hasBody = false;
  bool expectContinue = false;
  bool addedGzip = false;
};

// The request head as the upstream receives it. Refuses what could make the
// upstream read the request differently from us. bodyEmpty: a body of
// unknown length was seen to end before its first byte.
bool prepareHead(const http::Request& req, bool viaProxy, bool bodyEmpty, Prepared& out,
                 std::string& error) {
  if (!http1::IsToken(req.method)) {
    error = "invalid method " + quote(req.method);
    return false;
  }
  for (const auto& f : req.header) {
    if (!http1::IsToken(f.name)) {
      error = "invalid header field name " + quote(f.name);
      return false;
    }
    if (!validFieldValue(f.value)) {
      error = "invalid header field value for " + quote(f.name);
      return false;
    }
  }
  out.hasBody = req.body != nullptr && req.contentLength != 0 && !bodyEmpty;
  // Our own framing replaces the client's Content-Length, so a value that
  // disagrees with the length we will send must not slip past. One length
  // repeated ("5, 5", or the field twice) is still that one length.
  for (auto value : req.header.Values("Content-Length")) {
    std::int64_t declared = http1::ParseContentLengthList(value);
    if (declared < 0 || (out.hasBody && declared != req.contentLength) ||
        (!out.hasBody && declared != 0)) {
      error = "request has an ambiguous Content-Length " + quote(value);
      return false;
    }
  }

  std::string target = req.url.RequestURI();
  if (viaProxy) target = "http://" + req.url.host + target;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      error = "invalid request target " + quote(target);
      return false;
    }
  }

  std::string& h = out.head;
  h.reserve(256);
  h.append(req.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  http1::AppendField(h, "Host", OutgoingHost(req.host, req.url.host));
  if (const std::string* ua = req.header.Get("User-Agent"); ua && !ua->empty())
    http1::AppendField(h, "User-Agent", *ua);
  if (out.hasBody) {
    if (req.contentLength > 0)
      http1::AppendField(h, "Content-Length", std::to_string(req.contentLength));
    else
      http1::AppendField(h, "Transfer-Encoding", "chunked");
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    http1::AppendField(h, "Content-Length", "0");
  }
  for (const auto& f : req.header) {
    if (http::EqualFold(f.name, "Host") || http::EqualFold(f.name, "User-Agent") ||
        http::EqualFold(f.name, "Content-Length") || http::EqualFold(f.name, "Transfer-Encoding"))
      continue;
    http1::AppendField(h, f.name, f.value);
  }
  if (!req.header.Has("Accept-Encoding") && !req.header.Has("Range") && req.method != "HEAD") {
    http1::AppendField(h, "Accept-Encoding", "gzip");
    out.addedGzip = true;
  }
  h.append("\r\n");
  out.expectContinue = out.hasBody && http::HasToken(req.header, "Expect", "100-continue");
  return true;
}

enum class BodySent {
  kWhole,
  kRequestFailed,   // reading the client's body failed: the client's fault
  kUpstreamFailed,  // the upstream stopped taking it (it may have answered)
  kBadLength,       // the body ran past or stopped short of its length
};

// Streams the request body with the framing the head announced. A body that
// runs past or stops short of its declared length fails the exchange, so the
// upstream never reads our bytes as the start of another request.
class RequestBodyWriter {
 public:
  explicit RequestBodyWriter(http::Request& req) : req_(req), chunked_(req.contentLength < 0) {}

  // For a body of unknown length: reads its first piece before the head is
  // written, so that one ending before its first byte can go as a
  // zero-length request instead of an empty chunked one. False with error
  // set when the read failed.
  Task<bool> Peek(std::string& error) {
    ErrorCode ec;
    pending_ = co_await read(ec);
    if (ec) {
      error = "reading request body: " + ec.message();
      co_return false;
    }
    ended_ = pending_ == 0;
    co_return true;
  }
  bool Empty() const { return ended_ && pending_ == 0; }

  Task<BodySent> Send(tcp::socket& socket, std::string& error) {
    std::int64_t total = 0;
    ErrorCode ec;
    while (true) {
      std::size_t n = std::exchange(pending_, 0);
      if (n == 0 && !ended_) n = co_await read(ec);
      if (ec) {
        error = "reading request body: " + ec.message();
        co_return BodySent::kRequestFailed;
      }
      if (n == 0) break;
      total += static_cast<std::int64_t>(n);
      if (!chunked_ && total > req_.contentLength) {
        error = "request body longer than its Content-Length";
        co_return BodySent::kBadLength;
      }
      if (chunked_) {
        char size[24];
        int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
        std::array<asio::const_buffer, 3> pieces = {
            asio::buffer(size, static_cast<std::size_t>(len)), asio::buffer(buffer_.get(), n),
            asio::buffer("\r\n", 2)};
        co_await asio::async_write(socket, pieces, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await asio::async_write(socket, asio::buffer(buffer_.get(), n),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) {
        error = "writing request body: " + ec.message();
        co_return BodySent::kUpstreamFailed;
      }
    }
    if (!chunked_ && total != req_.contentLength) {
      error = "request body shorter than its Content-Length";
      co_return BodySent::kBadLength;
    }
    if (chunked_) {
      co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        error = "writing request body: " + ec.message();
        co_return BodySent::kUpstreamFailed;
      }
    }
    co_return BodySent::kWhole;
  }

 private:
  Task<std::size_t> read(ErrorCode& ec) {
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kRequestBodyBuffer);
    std::size_t n =
        co_await req_.body->Read(std::span<char>(buffer_.get(), kRequestBodyBuffer), ec);
    if (!ec && n == 0) ended_ = true;
    co_return n;
  }

  http::Request& req_;
  const bool chunked_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pending_ = 0;  // bytes at the buffer's start read but not yet sent
  bool ended_ = false;       // the body's end has been read
};

// What one attempt has learnt while sending the request.
struct Attempt {
  std::string failure;
  bool requestFault = false;
  // Set when the upstream stopped taking the body: the text of that write
  // failure, which stands unless an answer is read within the bound.
  std::string abandoned;
  std::optional<asio::steady_timer> deadline;
};

// Sends the body. True when the exchange goes on to read the answer: the
// body went whole, or the upstream stopped taking it and may have answered.
Task<bool> sendBody(Conn& conn, RequestBodyWriter& body, Attempt& at,
                    std::chrono::steady_clock::duration earlyAnswerWait) {
  std::string error;
  switch (co_await body.Send(conn.lease->Socket(), error)) {
    case BodySent::kWhole:
      co_return true;
    case BodySent::kUpstreamFailed:
      at.abandoned = std::move(error);
      if (!at.deadline) at.deadline.emplace(conn.lease->Socket().get_executor());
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

http::Header toHeader(const http1::ResponseHead& head) {
  http::Header header;
  header.Fields().reserve(head.fields.size());
  for (const auto& f : head.fields) header.Add(f.name, f.value);
  return header;
}

}  // namespace

Client::Client(Pool& pool, const ProxyEnv* proxyEnv, ClientSettings settings)
    : pool_(pool), proxyEnv_(proxyEnv), settings_(settings) {}

Client& Client::Process() {
  static Client* client = new Client(Pool::Process(), nullptr);
  return *client;
}

Task<std::unique_ptr<Answer>> Client::RoundTrip(http::Request& req,
                                                const InformationalSink& onInformational,
                                                Failure& out) {
  out = {};
  std::string& error = out.text;
  if (!http::EqualFold(req.url.scheme, "http")) {
    error = "unsupported protocol scheme " + quote(req.url.scheme);
    co_return nullptr;
  }
  if (req.url.host.empty()) {
    error = "no Host in request URL";
    co_return nullptr;
  }
  const ProxyEnv& env = proxyEnv_ ? *proxyEnv_ : ProxyEnv::Process();
  ProxyChoice proxy = ChooseProxy(env, req.url.scheme, req.url.host);
  if (!proxy.error.empty()) {
    error = proxy.error;
    co_return nullptr;
  }
  RequestBodyWriter body(req);
  // A client waiting for "100 Continue" sends nothing before it, so only a
  // body not waiting for it can be looked at first.
  if (req.body && req.contentLength < 0 && !http::HasToken(req.header, "Expect", "100-continue") &&
      !co_await body.Peek(error)) {
    out.requestBody = true;
    co_return nullptr;
  }
  Prepared prepared;
  if (!prepareHead(req, !proxy.proxyHost.empty(), body.Empty(), prepared, error)) co_return nullptr;
  std::string address = proxy.proxyHost;
  if (address.empty()) address = hasPort(req.url.host) ? req.url.host : req.url.host + ":80";

  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto conn = std::make_unique<Conn>();
    conn->lease = co_await Acquire(pool_, address, attempt > 0, req.cancel, error, settings_.dial);
    if (!conn->lease) co_return nullptr;

    bool cancelled = false;
    if (req.cancel) {
      req.cancel->OnCancel([&cancelled, lease = conn->lease.get()] {
        cancelled = true;
        lease->Close();
      });
    }
    // Whatever way the exchange leaves this scope, the request's
    // cancellation must no longer point at this frame.
    struct ClearCancel {
      http::Cancellation* cancel;
      ~ClearCancel() {
        if (cancel) cancel->Clear();
      }
    } clearCancel{req.cancel};

    bool bodySent = !prepared.hasBody;
    Attempt at;
    std::string& failure = at.failure;
    ErrorCode ec;
    co_await asio::async_write(conn->lease->Socket(), asio::buffer(prepared.head),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) failure = "write: " + ec.message();
    if (failure.empty() && !bodySent && !prepared.expectContinue) {
      bodySent = true;
      co_await sendBody(*conn, body, at, settings_.earlyAnswerWait);
    }

    if (failure.empty() && !bodySent) {
      at.deadline.emplace(ex);
      at.deadline->expires_after(settings_.expectContinueTimeout);
    }
    http1::ResponseHead head;
    int informational = 0;
    while (failure.empty()) {
      http1::HeadScan scan;
      http1::ParseResult parsed;
      while (true) {
        parsed = http1::ParseResponseHead(
            std::span<char>(conn->buf.data() + conn->begin, conn->Buffered()), head, scan,
            settings_.maxHeaderBytes);
        if (parsed.status != http1::ParseStatus::kIncomplete) break;
        bool timedOut = false;
        std::size_t before = conn->begin;
        // Bounded while waiting for "100 Continue", and once the upstream
        // has stopped taking the body.
        bool bounded = (prepared.expectContinue && !bodySent) || !at.abandoned.empty();
        if (!co_await conn->Fill(settings_.maxHeaderBytes + kReadChunk, ec,
                                 bounded ? &*at.deadline : nullptr, &timedOut)) {
          if (!at.abandoned.empty()) {
            // No answer came: the failed write is what went wrong.
            failure = at.abandoned;
            break;
          }
          if (timedOut) {
            // No 100 in time: send the body anyway, as the upstream may
            // simply not know the expectation.
            bodySent = true;
            if (!co_await sendBody(*conn, body, at, settings_.earlyAnswerWait)) break;
            continue;
          }
          if (ec == asio::error::no_buffer_space) {
            parsed.status = http1::ParseStatus::kTooLarge;
            break;
          }
          failure = ec == asio::error::eof ? "upstream closed the connection before answering"
                                           : "read: " + ec.message();
          break;
        }
        if (conn->begin != before) scan = {};
      }
      if (!failure.empty()) break;
      if (parsed.status == http1::ParseStatus::kTooLarge) {
        failure =
            "upstream answer headers exceed " + std::to_string(settings_.maxHeaderBytes) + " bytes";
        break;
      }
      if (parsed.status != http1::ParseStatus::kComplete) {
        failure = "malformed HTTP answer from upstream";
        break;
      }
      const int status = head.status;
      if (status >= 100 && status < 200 && status != 101) {
        if (++informational > settings_.maxInformational) {
          failure = "too many 1xx informational answers";
          break;
        }
        http::Header header = toHeader(head);
        conn->Consume(parsed.consumed);
        if (onInformational) co_await onInformational(status, header);
        if (status == 100 && !bodySent) {
          bodySent = true;
          if (!co_await sendBody(*conn, body, at, settings_.earlyAnswerWait)) break;
        }
        continue;
      }

      // The final answer.
      auto answer = std::make_unique<Answer>();
      answer->status = status;
      answer->header = toHeader(head);
      http1::Framing framing = http1::ResponseFraming(head, req.method);
      if (framing.error != http1::FramingError::kNone) {
        failure = "malformed framing in upstream answer";
        break;
      }
      // A length beside chunked framing was not what framed the body
      // (RFC 9112 section 6.3), and a 204 has no content to measure.
      if (framing.kind == http1::BodyKind::kChunked || status == 204)
        answer->header.Del("Content-Length");
      // An answer that came before the body was sent leaves the upstream
      // expecting body bytes: the connection cannot carry another exchange.
      bool keepAlive = http1::KeepAlive(head.versionMajor, head.versionMinor, head.fields) &&
                       !framing.mustClose && bodySent && at.abandoned.empty();
      conn->Consume(parsed.consumed);
      answer->declaredTrailers = splitNames(answer->header, "Trailer");
      if (framing.kind == http1::BodyKind::kLength) {
        answer->contentLength = framing.length;
      } else if (framing.kind == http1::BodyKind::kNone) {
        const std::string* declared = answer->header.Get("Content-Length");
        std::int64_t n = declared ? http1::ParseContentLength(*declared) : -1;
        answer->contentLength = n >= 0 ? n : (req.method == "HEAD" ? -1 : 0);
      }

      if (status == 101) {
        const std::string* upgrade = answer->header.Get("Upgrade");
        if (upgrade && !upgrade->empty() &&
            http::HasToken(answer->header, "Connection", "Upgrade")) {
          answer->upgradedBuffered.assign(conn->View());
          answer->upgraded = std::make_unique<io::TcpStream>(std::move(conn->lease->Socket()));
        }
        answer->body = std::make_unique<EmptyBody>();
        co_return answer;
      }

      bool gunzip = false;
      if (prepared.addedGzip && framing.kind != http1::BodyKind::kNone) {
        const std::string* encoding = answer->header.Get("Content-Encoding");
        if (encoding && http::EqualFold(*encoding, "gzip")) {
          gunzip = true;
          answer->header.Del("Content-Encoding");
          answer->header.Del("Content-Length");
          answer->contentLength = -1;
          answer->uncompressed = true;
        }
      }
      clearCancel.cancel = nullptr;
      if (req.cancel) req.cancel->Clear();
      answer->body =
          std::make_unique<StreamedBody>(std::move(conn), framing, keepAlive, gunzip, req.cancel);
      co_return answer;
    }

    if (at.requestFault) {
      error = std::move(failure);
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
    error = failure;
    co_return nullptr;
  }
}

}  // namespace platform::httpclient
