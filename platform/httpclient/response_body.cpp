#include "platform/httpclient/response_body.hpp"

#include <cstring>
#include <optional>

#include "platform/httpclient/errors.hpp"
#include "platform/httpclient/inflater.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

// Reads and frames one answer body, inflating it when asked.
class StreamedBody final : public ResponseBody {
 public:
  StreamedBody(std::unique_ptr<UpstreamConn> conn, http1::Framing framing, bool keepAlive,
               bool gunzip, http::Cancellation* cancel)
      : conn_(std::move(conn)),
        kind_(framing.kind),
        remaining_(framing.length),
        keepAlive_(keepAlive) {
    if (gunzip) {
      inflater_ = std::make_unique<Inflater>();
      zbuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    }
    if (kind_ == http1::BodyKind::kNone || (kind_ == http1::BodyKind::kLength && remaining_ == 0)) {
      finish(keepAlive_);
      return;
    }
    watch_.emplace(cancel, [this] {
      cancelled_ = true;
      if (conn_) conn_->lease->Close();
    });
  }

  ~StreamedBody() override { Close(); }

  Task<std::size_t> Read(std::span<char> into, ErrorCode& ec) override {
    ec.clear();
    if (done_ || into.empty()) co_return 0;
    if (!conn_) {
      ec = failed_ ? failed_ : make_error_code(BodyError::kCanceled);
      co_return 0;
    }
    std::size_t n = inflater_ ? co_await readInflated(into, ec) : co_await readRaw(into, ec);
    if (ec) {
      if (cancelled_) ec = make_error_code(BodyError::kCanceled);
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
  void finish(bool reusable) {
    done_ = true;
    watch_.reset();
    if (!conn_) return;
    // Bytes past the answer's end mean the upstream's framing is not to be
    // trusted: such a connection is never reused.
    conn_->lease->Release(reusable && conn_->Buffered() == 0);
    conn_.reset();
  }

  void drop() {
    watch_.reset();
    conn_.reset();  // the lease's destructor closes the connection
  }

  Task<std::size_t> readInflated(std::span<char> into, ErrorCode& ec) {
    while (true) {
      if (zbegin_ == zend_ && !rawDone_) {
        std::size_t n = co_await readRaw(std::span<char>(zbuf_.get(), kReadChunk), ec);
        if (ec) co_return 0;
        zbegin_ = 0;
        zend_ = n;
        // readRaw finishes (releasing the connection) at the body's end.
        if (n == 0) rawDone_ = true;
      }
      if (rawDone_ && zbegin_ == zend_) {
        if (!inflater_->AtMemberEnd() && sawCompressed_)
          ec = make_error_code(BodyError::kUnexpectedEof);
        co_return 0;
      }
      sawCompressed_ = true;
      auto step =
          inflater_->Feed(std::span<const char>(zbuf_.get() + zbegin_, zend_ - zbegin_), into);
      zbegin_ += step.consumed;
      if (step.status == Inflater::Status::kError) {
        ec = make_error_code(BodyError::kBadGzip);
        co_return 0;
      }
      if (step.produced > 0) co_return step.produced;
    }
  }

  Task<std::size_t> readRaw(std::span<char> into, ErrorCode& ec) {
    if (done_) co_return 0;
    UpstreamConn& c = *conn_;
    switch (kind_) {
      case http1::BodyKind::kNone:
        finish(keepAlive_);
        co_return 0;
      case http1::BodyKind::kLength: {
        std::size_t want = std::min(static_cast<std::size_t>(remaining_), into.size());
        std::size_t n = 0;
        if (c.Buffered() > 0) {
          n = std::min(want, c.Buffered());
          std::memcpy(into.data(), c.View().data(), n);
          c.Consume(n);
        } else {
          n = co_await c.lease->Stream().ReadSome(into.first(want), ec);
          if (!ec && n == 0) ec = asio::error::eof;
          if (ec == asio::error::eof) ec = make_error_code(BodyError::kUnexpectedEof);
          if (ec) co_return 0;
        }
        remaining_ -= static_cast<std::int64_t>(n);
        if (remaining_ == 0) finish(keepAlive_);
        co_return n;
      }
      case http1::BodyKind::kUntilClose: {
        if (c.Buffered() == 0 && !co_await c.Fill(c.buf.Capacity() + kReadChunk, ec)) {
          if (ec == asio::error::eof) {
            ec.clear();
            finish(false);
          }
          co_return 0;
        }
        std::size_t n = std::min(into.size(), c.Buffered());
        std::memcpy(into.data(), c.View().data(), n);
        c.Consume(n);
        co_return n;
      }
      case http1::BodyKind::kChunked:
        while (true) {
          if (c.Buffered() == 0) {
            if (!co_await c.Fill(std::max(c.buf.Capacity(), kReadChunk), ec)) {
              if (ec == asio::error::eof) ec = make_error_code(BodyError::kUnexpectedEof);
              co_return 0;
            }
          }
          auto input = c.View().substr(0, into.size());
          auto step = decoder_.Feed(input);
          c.Consume(step.consumed);
          if (step.status == http1::ChunkedDecoder::Status::kMalformed) {
            ec = make_error_code(BodyError::kMalformedChunk);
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

  std::unique_ptr<UpstreamConn> conn_;
  http1::BodyKind kind_;
  std::int64_t remaining_;
  bool keepAlive_;
  // Closes the connection when the request is cancelled while the body is
  // being read; ends when the body does.
  std::optional<http::Cancellation::Watch> watch_;
  bool done_ = false;
  bool cancelled_ = false;
  ErrorCode failed_;
  http1::ChunkedDecoder decoder_;
  http::Header trailer_;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<char[]> zbuf_;
  std::size_t zbegin_ = 0;
  std::size_t zend_ = 0;
  bool rawDone_ = false;
  bool sawCompressed_ = false;
};

class EmptyBody final : public ResponseBody {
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

}  // namespace

std::unique_ptr<ResponseBody> NewStreamedBody(std::unique_ptr<UpstreamConn> conn,
                                              http1::Framing framing, bool keepAlive, bool gunzip,
                                              http::Cancellation* cancel) {
  return std::make_unique<StreamedBody>(std::move(conn), framing, keepAlive, gunzip, cancel);
}

std::unique_ptr<ResponseBody> NewEmptyBody() {
  return std::make_unique<EmptyBody>();
}

}  // namespace platform::httpclient
