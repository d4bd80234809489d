// One request stream of an HTTP/2 connection: the request as the handler
// sees it, its body reader and its response writer, and the stream's state
// in each direction. Shared by the core (while the stream is open) and the
// stream's task (while the handler runs); touched only on the connection's
// loop thread, so nothing here locks.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/http2/byte_queue.hpp"
#include "platform/http2/h2_request_check.hpp"
#include "platform/http2/outgoing_block.hpp"
#include "platform/http2/session_core.hpp"

namespace platform::http2 {

// The request side of a stream.
enum class Ingress {
  kHeaders,   // the header block is arriving
  kBody,      // the head is complete, DATA may follow
  kTrailers,  // the trailer block is arriving
  kDone,      // the client ended the stream
  kReset,     // the stream was reset or the connection ended first
};
enum class IngressEvent { kHeadComplete, kTrailersBegin, kEndStream, kReset };
Ingress Next(Ingress state, IngressEvent event);

// The answer side of a stream.
enum class Egress {
  kPending,  // nothing submitted yet (a status may be recorded)
  kSending,  // the final head is submitted; body bytes flow as they come
  kEnding,   // the handler has returned; the rest drains, then END_STREAM
  kDone,     // END_STREAM has gone out
  kReset,    // aborted, or reset by the client, or the connection ended
};
enum class EgressEvent { kSubmit, kFinish, kEndStreamSent, kReset };
Egress Next(Egress state, EgressEvent event);

// What serves a request once its head is complete.
enum class Disposition { kHandler, kRefuse, kOptionsAsterisk, kHeaderTooLarge };

class Exchange final : public http::ResponseWriter, public http::BodyReader {
 public:
  Exchange(SessionCore& core, std::int32_t streamId, const Limits& limits);

  // --- ResponseWriter ---
  http::Header& HeaderMap() override { return header_; }
  Task<void> WriteHeader(int status, ErrorCode& ec) override;
  Task<void> Write(std::span<const char> bytes, ErrorCode& ec) override;
  bool WriteHeaderNow(int status, ErrorCode& ec) override;
  bool WriteNow(std::span<const char> bytes, ErrorCode& ec) override;
  using http::ResponseWriter::Write;
  Task<void> Flush(ErrorCode& ec) override;
  http::Header& TrailerMap() override { return trailerMap_; }
  void Abort() override;
  std::optional<http::Takeover> TakeOver() override { return std::nullopt; }
  std::string_view Kind() const override { return "http2 response writer"; }
  bool WroteHeader() const override { return status_ != 0; }

  // --- BodyReader ---
  Task<std::size_t> Read(std::span<char> into, ErrorCode& ec) override;

  // --- Core side: the request as it arrives ---
  std::int32_t Id() const { return id_; }
  RequestHead& Head() { return head_; }
  TrailerBlock& BeginTrailers();
  // Trailer fields go here; null outside a trailer block.
  TrailerBlock* Trailers() { return trailers_.get(); }
  // The header block is in: the head is checked, the answer chosen (the
  // handler's, a refusal's or the server's own) and the handler's request
  // built. False when the request is malformed; the core then resets the
  // stream.
  bool CompleteHead(bool endStream, const std::string& remoteAddr);
  http::Request& Request() { return request_; }
  // Body bytes in. False when they break the declared length or overflow
  // the window the client was given (the core then resets the stream).
  bool PushBody(std::span<const char> bytes);
  // The client ended the stream; false when the declared length was not met.
  bool EndOfRequest();
  void Reset();   // the stream is gone: wake and fail every waiter
  void Cancel();  // tell the handler its client went away
  // The handler has returned. Nothing is left to forget: every watch on the
  // cancellation ended with the handler's scopes.
  void ForgetCancel() {}
  Ingress InState() const { return in_; }
  Egress OutState() const { return out_; }

  Disposition disposition = Disposition::kHandler;
  std::string refusal;  // the 400 reason for Disposition::kRefuse
  bool taskRunning = false;
  // Answered before the client ended the stream: the PING whose
  // acknowledgement tells the stream to stop; 0 when none is awaited.
  std::uint64_t lingerPing = 0;

  // --- Core side: the answer as it leaves ---
  // The final head into list: the status, the handler's fields, and the
  // Date and Content-Length the server adds when they are missing. A head
  // whose fields pass limit (the client's bound) becomes a 502 of the
  // server's own, and a log line says why.
  void FinalHead(std::optional<OutgoingBlock>& list, std::size_t limit);
  // The status and fields the final head carries beyond the handler's map.
  int Status() const { return status_ ? status_ : 200; }
  // The length of a body complete before its head went out, for an answer
  // whose fields do not give one (the caller looks at them).
  std::optional<std::int64_t> AutoContentLength() const;
  // True when the final head goes with a body (or trailers) to follow.
  bool HasBodyToSend() const;
  // Body bytes out for a DATA frame; end is set once nothing more will come.
  std::size_t PullBody(std::span<char> into, bool& end);
  // Bytes of a large write that go out without a copy: ready once every
  // queued byte before them is out.
  std::size_t DirectBytes() const { return answer_.empty() ? direct_.size() : 0; }
  // The next length of them, for a DATA frame being written out.
  std::span<const char> TakeDirect(std::size_t length);
  void Deferred() { deferred_ = true; }
  bool TakeDeferred() { return std::exchange(deferred_, false); }
  void Submitted() { out_ = Next(out_, EgressEvent::kSubmit); }
  void EndStreamSent() { out_ = Next(out_, EgressEvent::kEndStreamSent); }
  // The handler has returned: queue what is left of the answer.
  void Finish();
  // The handler's answer cannot be sent: it becomes status alone, without
  // fields or body, and the handler's further writes fail.
  void ReplaceAnswer(int status);

 private:
  Task<void> waitChange();
  void wake() {
    if (wake_) wake_->cancel();
  }
  bool writable() const { return out_ == Egress::kPending || out_ == Egress::kSending; }
  void submitFinal();
  Task<void> writeDirect(std::span<const char> bytes, ErrorCode& ec);

  SessionCore& core_;
  std::int32_t id_;
  // Never expires; cancel() wakes whoever waits (reader and writer may both).
  // Made by the first wait: most exchanges never wait (a request without
  // body, an answer that fits its queue), and a timer costs a service
  // look-up to make.
  std::optional<boost::asio::steady_timer> wake_;

  // Turns the checked head into the handler's request. False when the
  // target does not parse.
  bool buildRequest(bool endStream, const std::string& remoteAddr);
  void fillFinal(OutgoingBlock& list);

  RequestHead head_;
  std::unique_ptr<TrailerBlock> trailers_;
  std::size_t maxHeaderListSize_;
  http::Request request_;
  http::Cancellation cancel_;
  Ingress in_ = Ingress::kHeaders;
  ByteQueue body_;
  std::int64_t received_ = 0;
  bool keepBody_ = true;

  Egress out_ = Egress::kPending;
  http::Header header_;
  http::Header trailerMap_;
  ByteQueue answer_;
  // A write too large to be worth queueing, held until the client's
  // window let it all go out.
  std::span<const char> direct_;
  int status_ = 0;
  std::int64_t written_ = 0;  // body bytes the handler wrote, dropped ones included
  bool dropBody_ = false;     // HEAD, or a status without body
  bool flushed_ = false;
  bool deferred_ = false;
};

}  // namespace platform::http2
