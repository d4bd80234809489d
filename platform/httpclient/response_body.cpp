#include "platform/httpclient/response_body.hpp"

#include <optional>

#include "platform/http1/h1_body_reader.hpp"
#include "platform/httpclient/errors.hpp"
#include "platform/httpclient/inflater.hpp"
#include "platform/memory/block_pool.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

// One of these is made per exchange (and an empty one per protocol switch):
// they come from their thread's recycled blocks, not the heap.
template <class Body>
struct Recycled {
  static void* operator new(std::size_t size) { return memory::AllocateBlock(size, alignof(Body)); }
  static void operator delete(void* block, std::size_t size) noexcept {
    memory::FreeBlock(block, size);
  }
};

// Reads and frames one answer body, inflating it when asked.
class StreamedBody final : public ResponseBody, public Recycled<StreamedBody> {
 public:
  StreamedBody(std::unique_ptr<UpstreamConn> conn, http1::Framing framing, bool keepAlive,
               bool gunzip, http::Cancellation* cancel)
      : conn_(std::move(conn)),
        body_({make_error_code(BodyError::kUnexpectedEof),
               make_error_code(BodyError::kMalformedChunk)},
              kReadChunk),
        keepAlive_(keepAlive) {
    if (gunzip) {
      inflater_ = std::make_unique<Inflater>();
      zbuf_ = std::make_unique_for_overwrite<char[]>(kReadChunk);
    }
    body_.Start(framing);
    if (body_.Done()) {
      done_ = true;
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
    if (failed_ || (!conn_ && !rawDone_)) {
      ec = failed_ ? failed_ : make_error_code(BodyError::kCanceled);
      co_return 0;
    }
    std::size_t n = 0;
    if (inflater_) {
      n = co_await readInflated(into, ec);
    } else {
      // Bytes that came with the head (most small answers) are taken
      // without the reader's own coroutine frame.
      n = body_.ReadBuffered(conn_->buf, into);
      if (n == 0) n = co_await readRaw(into, ec);
      rawRead(ec);
    }
    if (ec) {
      if (cancelled_) ec = make_error_code(BodyError::kCanceled);
      failed_ = ec;
      drop();
    }
    co_return n;
  }

  std::size_t ReadReady(std::span<char> into) override {
    if (done_ || failed_ || inflater_ || !conn_) return 0;
    std::size_t n = body_.ReadBuffered(conn_->buf, into);
    if (n) rawRead(ErrorCode{});
    return n;
  }

  void Close() override {
    if (!rawDone_) drop();
  }

  const http::Header& Trailer() const override { return trailer_; }

 private:
  // The raw body has been read whole: the connection goes back (an inflated
  // body may still hold output to hand out).
  void finish(bool reusable) {
    rawDone_ = true;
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
        rawRead(ec);
        if (ec) co_return 0;
        zbegin_ = 0;
        zend_ = n;
      }
      if (rawDone_ && zbegin_ == zend_) {
        if (!inflater_->AtMemberEnd() && sawCompressed_)
          ec = make_error_code(BodyError::kUnexpectedEof);
        else
          done_ = true;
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

  // The raw body is read by awaiting the reader itself (not a helper
  // coroutine around it): each level is one more frame on every read.
  Task<std::size_t> readRaw(std::span<char> into, ErrorCode& ec) {
    return body_.Read(conn_->buf, conn_->lease->Stream(), into, ec);
  }

  // Takes in the outcome of one raw read: at the body's end the connection
  // goes back (a close-delimited one never does).
  void rawRead(const ErrorCode& ec) {
    if (ec || !body_.Done()) return;
    if (body_.Kind() == http1::BodyKind::kChunked) trailer_ = body_.TakeTrailers();
    finish(keepAlive_ && body_.Kind() != http1::BodyKind::kUntilClose);
    if (!inflater_) done_ = true;
  }

  std::unique_ptr<UpstreamConn> conn_;
  http1::FramedBodyReader body_;
  bool keepAlive_;
  // Closes the connection when the request is cancelled while the body is
  // being read; ends when the body does.
  std::optional<http::Cancellation::Watch> watch_;
  bool done_ = false;
  bool cancelled_ = false;
  ErrorCode failed_;
  http::Header trailer_;
  std::unique_ptr<Inflater> inflater_;
  std::unique_ptr<char[]> zbuf_;
  std::size_t zbegin_ = 0;
  std::size_t zend_ = 0;
  bool rawDone_ = false;
  bool sawCompressed_ = false;
};

class EmptyBody final : public ResponseBody, public Recycled<EmptyBody> {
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
