/*
 * Carries one HTTP/2 stream between the protocol core and the handler's coroutine. The core brings
 * the head in through CompleteHead and the body through PushBody, and the handler takes the body
 * with Read. What the handler writes is held until the core fetches it with PullBody or
 * TakeDirect. in_ and out_ record how far each direction has come and change only through Next,
 * which settles what a late call may still do. Reader and writer share one timer, so each wait is
 * followed by a fresh look at the state.
 */
#include "platform/http2/h2_exchange.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/status.hpp"
#include "platform/log/log.hpp"
#include "platform/memory/loop_allocator.hpp"

namespace platform::http2 {

namespace asio = boost::asio;

namespace {
// HTTP/2 error codes this file sends.
constexpr std::uint32_t kInternalError = 0x2;
// Writes from this size on go from the handler's buffer into DATA frames
// once the head is out, without a stop in the answer queue.
constexpr std::size_t kDirectWrite = 8 * 1024;

ErrorCode streamGone() {
  return asio::error::connection_reset;
}
}  // namespace

// An event that does not fit the state leaves it as it was. kEndStream is ignored in kHeaders,
// which is why CompleteHead feeds kHeadComplete first.
Ingress Next(Ingress state, IngressEvent event) {
  switch (event) {
    case IngressEvent::kHeadComplete:
      return state == Ingress::kHeaders ? Ingress::kBody : state;
    case IngressEvent::kTrailersBegin:
      return state == Ingress::kBody ? Ingress::kTrailers : state;
    case IngressEvent::kEndStream:
      return (state == Ingress::kBody || state == Ingress::kTrailers) ? Ingress::kDone : state;
    case IngressEvent::kReset:
      // A body read to its end stays complete whatever happens later.
      return state == Ingress::kDone ? Ingress::kDone : Ingress::kReset;
  }
  return state;
}

// kPending goes straight to kEnding when the handler returns before the head was submitted. A
// kSubmit after that changes nothing, so kEnding while the head is built means the whole answer is
// known.
Egress Next(Egress state, EgressEvent event) {
  switch (event) {
    case EgressEvent::kSubmit:
      return state == Egress::kPending ? Egress::kSending : state;
    case EgressEvent::kFinish:
      return (state == Egress::kPending || state == Egress::kSending) ? Egress::kEnding : state;
    case EgressEvent::kEndStreamSent:
      return (state == Egress::kSending || state == Egress::kEnding) ? Egress::kDone : state;
    case EgressEvent::kReset:
      return state == Egress::kDone ? Egress::kDone : Egress::kReset;
  }
  return state;
}

Exchange::Exchange(SessionCore& core, std::int32_t streamId, const Limits& limits)
    : core_(core),
      id_(streamId),
      head_(limits.maxHeaderListSize),
      maxHeaderListSize_(limits.maxHeaderListSize),
      body_(limits.streamWindow),
      answer_(limits.answerBuffer) {}

// cancel() reaches only waits already pending, so a caller tests its condition right before
// waiting, with no suspension in between; otherwise it could sleep through the change. A return
// says that something changed, not what.
Task<void> Exchange::waitChange() {
  if (!wake_)
    wake_.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  ErrorCode ignored;
  co_await wake_->async_wait(
      memory::OnLoopMemory(asio::redirect_error(asio::use_awaitable, ignored)));
}

// ---- Request side ----

TrailerBlock& Exchange::BeginTrailers() {
  in_ = Next(in_, IngressEvent::kTrailersBegin);
  trailers_ = std::make_unique<TrailerBlock>(maxHeaderListSize_);
  return *trailers_;
}

bool Exchange::CompleteHead(bool endStream, const std::string& remoteAddr) {
  // Known whatever the verdict: an answer of the server's own to HEAD
  // carries no body either.
  request_.method = head_.method;
  switch (head_.Finish(endStream)) {
    case HeadVerdict::kMalformed:
      return false;
    case HeadVerdict::kTooLarge:
      disposition = Disposition::kHeaderTooLarge;
      break;
    case HeadVerdict::kOk:
      // This has to look at the fields before buildRequest moves them into the request.
      if (auto reason = RefusalReason(head_.fields)) {
        disposition = Disposition::kRefuse;
        refusal = std::move(*reason);
      } else if (head_.method == "OPTIONS" && head_.path == "*") {
        disposition = Disposition::kOptionsAsterisk;
      }
      if (!buildRequest(endStream, remoteAddr)) return false;
      break;
  }
  in_ = Next(in_, IngressEvent::kHeadComplete);
  if (endStream) in_ = Next(in_, IngressEvent::kEndStream);
  // Body bytes are kept for a handler alone; for the other dispositions PushBody counts them and
  // drops them.
  keepBody_ = disposition == Disposition::kHandler && in_ == Ingress::kBody;
  return true;
}

bool Exchange::buildRequest(bool endStream, const std::string& remoteAddr) {
  const bool connect = head_.method == "CONNECT";
  request_.target = connect ? head_.authority : head_.path;
  auto parsed = url::ParseRequestTarget(request_.target, connect);
  if (!parsed) return false;
  request_.url = std::move(*parsed);
  request_.protoMajor = 2;
  request_.protoMinor = 0;
  request_.header = std::move(head_.fields);
  if (!head_.authority.empty()) {
    request_.host = head_.authority;
  } else if (const std::string* host = request_.header.Get("host")) {
    request_.host = *host;
  }
  request_.contentLength = endStream ? 0 : head_.contentLength;
  request_.body = endStream ? nullptr : this;
  request_.remoteAddr = remoteAddr;
  request_.cancel = &cancel_;
  return true;
}

// The count comes before the keepBody_ test, so a declared length binds dropped bodies too. With
// 10 declared and 8 received, 3 more bytes make 11 and the push fails.
bool Exchange::PushBody(std::span<const char> bytes) {
  received_ += static_cast<std::int64_t>(bytes.size());
  if (head_.contentLength >= 0 && received_ > head_.contentLength) return false;
  if (!keepBody_) return true;
  // The client may send no more than the window it was given, which is the
  // queue's bound; more is a flow-control violation.
  if (body_.Push(bytes) != bytes.size()) return false;
  wake();
  return true;
}

bool Exchange::EndOfRequest() {
  if (head_.contentLength >= 0 && received_ != head_.contentLength) return false;
  in_ = Next(in_, IngressEvent::kEndStream);
  if (trailers_) {
    request_.trailer = std::move(trailers_->fields);
    trailers_.reset();
  }
  wake();
  return true;
}

void Exchange::Reset() {
  in_ = Next(in_, IngressEvent::kReset);
  out_ = Next(out_, EgressEvent::kReset);
  keepBody_ = false;
  body_.Release();
  answer_.Release();
  direct_ = {};
  wake();
}

void Exchange::Cancel() {
  cancel_.Cancel();
}

Task<std::size_t> Exchange::Read(std::span<char> into, ErrorCode& ec) {
  ec.clear();
  for (;;) {
    if (in_ == Ingress::kReset) {
      ec = streamGone();
      co_return 0;
    }
    // Queued bytes are handed over before the end is reported. A result of 0 without an error
    // means the end of the body or an empty buffer passed in.
    if (!body_.empty()) {
      std::size_t n = body_.Pop(into);
      // Only bytes the handler has taken reopen the client's window, so a
      // slow reader slows its own stream.
      if (n) core_.ConsumeStream(id_, n);
      co_return n;
    }
    if (in_ == Ingress::kDone || into.empty()) co_return 0;
    co_await waitChange();
  }
}

// ---- Answer side ----

bool Exchange::WriteHeaderNow(int status, ErrorCode& ec) {
  // Nothing here waits: a status is recorded, or an informational one
  // queued.
  ec.clear();
  if (status_ != 0) return true;
  if (status < 100 || status > 999) {
    ec = asio::error::invalid_argument;
    return true;
  }
  if (!writable()) {
    ec = streamGone();
    return true;
  }
  // An informational status leaves status_ at 0, so a final one can still follow; 101 is recorded
  // as final.
  if (status < 200 && status != 101) {
    core_.SubmitInformational(*this, status);
    return true;
  }
  status_ = status;
  dropBody_ = !http::BodyAllowed(status) || request_.method == "HEAD";
  return true;
}

Task<void> Exchange::WriteHeader(int status, ErrorCode& ec) {
  WriteHeaderNow(status, ec);
  co_return;
}

void Exchange::submitFinal() {
  if (status_ == 0) {
    status_ = 200;
    dropBody_ = request_.method == "HEAD";
  }
  core_.SubmitFinal(*this);
}

// True means the write is settled, with ec telling how; false means no byte was taken and the
// caller has to go through Write.
bool Exchange::WriteNow(std::span<const char> bytes, ErrorCode& ec) {
  ec.clear();
  if (status_ == 0) {
    status_ = 200;
    dropBody_ = request_.method == "HEAD";
  }
  if (!writable()) {
    ec = streamGone();
    return true;
  }
  if (dropBody_) {
    // Dropped bytes still count, so a HEAD answer can declare its length: a handler that writes
    // 1,200 bytes and returns without a flush gives 1200.
    written_ += static_cast<std::int64_t>(bytes.size());
    return true;
  }
  // A large write goes out from where it is, and one the queue cannot take
  // whole waits for room: both are Write's.
  if (bytes.size() > answer_.room() ||
      (out_ == Egress::kSending && answer_.empty() && bytes.size() >= kDirectWrite))
    return false;
  written_ += static_cast<std::int64_t>(answer_.Push(bytes));
  if (!bytes.empty() && out_ == Egress::kSending) core_.ResumeData(*this);
  return true;
}

Task<void> Exchange::Write(std::span<const char> bytes, ErrorCode& ec) {
  if (WriteNow(bytes, ec)) co_return;
  // With 4,000 bytes of room and the head pending, a write of 20,000 queues 4,000, submits the
  // head and waits. The other 16,000 go out directly if the queue is empty on waking; otherwise as
  // much as fits is queued and the wait repeats.
  for (;;) {
    if (out_ == Egress::kSending && answer_.empty() && bytes.size() >= kDirectWrite) {
      co_await writeDirect(bytes, ec);
      co_return;
    }
    std::size_t n = answer_.Push(bytes);
    written_ += static_cast<std::int64_t>(n);
    bytes = bytes.subspan(n);
    if (n && out_ == Egress::kSending) core_.ResumeData(*this);
    if (bytes.empty()) co_return;
    // The queue is full: the head goes now, and the rest waits for the
    // client's window to take bytes off the queue.
    if (out_ == Egress::kPending) submitFinal();
    // Submitting may have ended the answer already (reset or replaced).
    if (writable()) co_await waitChange();
    if (!writable()) {
      ec = streamGone();
      co_return;
    }
  }
}

// Staying suspended until the last piece is taken keeps the caller's buffer in place while direct_
// points into it.
Task<void> Exchange::writeDirect(std::span<const char> bytes, ErrorCode& ec) {
  written_ += static_cast<std::int64_t>(bytes.size());
  direct_ = bytes;
  core_.ResumeData(*this);
  while (!direct_.empty() && writable()) co_await waitChange();
  direct_ = {};
  if (!writable()) ec = streamGone();
}

// The piece still lies in the handler's buffer, so it must be used before the woken writer runs
// again. With 20,000 bytes held and a length of 16,384, the first call gives 16,384 and the second
// 3,616, which wakes the writer.
std::span<const char> Exchange::TakeDirect(std::size_t length) {
  std::span<const char> piece = direct_.first(std::min(length, direct_.size()));
  direct_ = direct_.subspan(piece.size());
  if (direct_.empty()) wake();
  return piece;
}

Task<void> Exchange::Flush(ErrorCode& ec) {
  ec.clear();
  if (!writable()) {
    ec = streamGone();
    co_return;
  }
  // Set before submitting, because the head may be built during that call and must not declare a
  // length while more body can follow.
  flushed_ = true;
  if (out_ == Egress::kPending) {
    submitFinal();
  } else {
    core_.ResumeData(*this);
  }
}

void Exchange::Abort() {
  // Ending before the handler has returned: its answer was replaced, and
  // the replacement is on its way.
  if (out_ == Egress::kDone || out_ == Egress::kReset || out_ == Egress::kEnding) return;
  core_.ResetStream(id_, kInternalError);
  Reset();
}

void Exchange::Finish() {
  keepBody_ = false;
  body_.Release();
  if (out_ == Egress::kPending) {
    if (status_ == 0) {
      status_ = 200;
      dropBody_ = request_.method == "HEAD";
    }
    // Entering kEnding before the submission lets the head be built as that of a finished answer:
    // AutoContentLength can give a length, and HasBodyToSend is false when neither bytes nor
    // trailers are left.
    out_ = Next(out_, EgressEvent::kFinish);
    core_.SubmitFinal(*this);
  } else if (out_ == Egress::kSending) {
    out_ = Next(out_, EgressEvent::kFinish);
    // Needed even with an empty queue, since PullBody is what reports the end to the core.
    core_.ResumeData(*this);
  }
}

void Exchange::ReplaceAnswer(int status) {
  status_ = status;
  header_.clear();
  trailerMap_.clear();
  answer_.Release();
  // With the count at zero and no flush on record, AutoContentLength gives the 502 a length of 0,
  // or none for HEAD.
  written_ = 0;
  flushed_ = false;
  dropBody_ = true;
  out_ = Next(out_, EgressEvent::kFinish);
  wake();
}

void Exchange::FinalHead(std::optional<OutgoingBlock>& list, std::size_t limit) {
  list.emplace(HeaderMap().size());
  fillFinal(*list);
  if (list->ListSize() <= limit) return;
  log::Print("http: proxy error: answer header fields of " + std::to_string(list->ListSize()) +
             " bytes pass the HTTP/2 limit of " + std::to_string(limit) + " bytes");
  ReplaceAnswer(502);
  list.emplace(0);
  fillFinal(*list);
}

void Exchange::fillFinal(OutgoingBlock& list) {
  list.Status(Status());
  list.Fields(HeaderMap());
  // The handler's fields are in the list by now, so a date or length of its own wins over the
  // server's.
  if (!list.HasDate()) list.Extra("date", http::CurrentHttpDate());
  if (!list.HasContentLength()) {
    if (auto length = AutoContentLength()) list.ExtraNumber("content-length", *length);
  }
}

std::optional<std::int64_t> Exchange::AutoContentLength() const {
  // Only an answer complete before its head went out has a known length.
  if (out_ != Egress::kEnding || flushed_) return std::nullopt;
  if (!http::BodyAllowed(Status())) return std::nullopt;
  // A HEAD handler may have written nothing because it skipped the body, so a length of 0 could be
  // wrong.
  if (written_ == 0 && request_.method == "HEAD") return std::nullopt;
  return written_;
}

bool Exchange::HasBodyToSend() const {
  return !(out_ == Egress::kEnding && answer_.empty() && trailerMap_.empty());
}

std::size_t Exchange::PullBody(std::span<char> into, bool& end) {
  std::size_t n = answer_.Pop(into);
  if (n) wake();
  // The end may come with the last bytes or alone. 5 bytes left in kEnding give n = 5 and end
  // together; in kSending, end stays false until a pull after Finish.
  end = out_ == Egress::kEnding && answer_.empty();
  if (end) answer_.Release();
  return n;
}

}  // namespace platform::http2
