// The answer side of one HTTP/1.x exchange without its I/O: the state of the
// answer, the head built from the handler's status and fields (Content-Length
// or chunked framing, Date, Connection), body bytes framed for the wire or
// held so that a small answer goes out whole in one write, and the final
// chunk with the trailers. The server connection owns one, resets it for
// each request and writes out what it frames; one loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/header.hpp"
#include "platform/io/stream.hpp"

namespace platform::http1 {

// How far the answer has got. It only moves forward.
enum class Egress {
  kPending,    // nothing chosen: the handler may still set the status and fields
  kFixed,      // the final status is chosen; the head is not built yet
  kCommitted,  // the final head is in Out() or on the wire
};

// What the connection must do with body bytes the framer was given.
struct BodyStep {
  // When sendNow: Out(), then held, then data, then CR LF when chunkEnd
  // must go out now; ClearHeld() after. Otherwise the framer kept or framed
  // everything itself.
  bool sendNow = false;
  bool chunkEnd = false;
  std::string_view held;
  std::string_view data;
  // Reported to the handler once the bytes are out (too long, no body
  // allowed); bytes past the limit are dropped.
  io::ErrorCode error;
};

class ResponseFramer {
 public:
  // Answers up to this size are held whole, so they go out in one write with
  // a Content-Length; small writes after a flush are gathered up to it too.
  static constexpr std::size_t kGatherLimit = 16 * 1024;

  void Reset(bool isHead, bool http10);

  http::Header& Fields() { return header_; }
  http::Header& Trailers() { return trailer_; }
  Egress State() const { return egress_; }
  // Bytes for the wire not yet written.
  std::string& Out() { return out_; }
  // Something of the answer is waiting to go out.
  bool HoldsUnsent() const {
    return !out_.empty() || (egress_ != Egress::kCommitted && !body_.empty());
  }
  void ClearHeld() { body_.clear(); }

  // An informational head (1xx other than 101) into Out(), with the fields
  // as they are; the answer stays Pending.
  void Informational(int status);
  // The final status, the head not yet built.
  void Fix(int status);
  // The 101 head into Out(); the answer has no body.
  void Switch();

  // For each of the three below: keepAlive is cleared when the head (built
  // here if it is not yet) makes this the connection's last answer;
  // lastForBody says the unread request body already does.
  BodyStep Body(std::string_view data, bool& keepAlive, bool lastForBody);
  // Whether Body would take that many bytes without anything to send now.
  bool Gathers(std::size_t size) const;
  // Everything framed so far must go out now (a flush).
  BodyStep Flush(bool& keepAlive, bool lastForBody);
  // The handler is done: the head if not yet built, the final chunk and the
  // trailers into Out(). Returns the held body to send after Out().
  std::string_view Finish(bool& keepAlive, bool lastForBody);

 private:
  void commitHead(bool atEnd, bool& keepAlive, bool lastForBody);
  void frameBody(std::string_view a, std::string_view b, bool& sendNow);
  bool clampHeld();

  http::Header header_;
  http::Header trailer_;
  Egress egress_ = Egress::kPending;
  int status_ = 200;
  bool isHead_ = false;
  bool http10_ = false;
  bool noBody_ = false;
  bool chunkedOut_ = false;
  std::int64_t declared_ = -1;  // the handler's Content-Length
  std::int64_t written_ = 0;    // body bytes the handler wrote
  std::string body_;            // body held before the head is sent
  std::string out_;
};

}  // namespace platform::http1
