#include "platform/http1/h1_response_framer.hpp"

#include "platform/http/status.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/http1/h1_errors.hpp"

namespace platform::http1 {

namespace {

// Digits come out lowest first and are pushed in reverse: 300 gives c, 2, 1 and so 12c. The do
// loop runs once for 0, which yields 0.
void appendHex(std::string& out, std::size_t n) {
  char digits[20];
  int i = 0;
  do {
    digits[i++] = "0123456789abcdef"[n & 15];
    n >>= 4;
  } while (n);
  while (i) out.push_back(digits[--i]);
}

void appendDate(std::string& out) {
  out.append("Date: ");
  out.append(http::CurrentHttpDate());
  out.append("\r\n");
}

}  // namespace

void ResponseFramer::Reset(bool isHead, bool http10) {
  // The last answer's fields go to the thread's spares, strings and all,
  // for the next answer's map to copy into (a proxied answer's map moves in
  // whole when this one has no room of its own).
  { http::Header done = std::move(header_); }
  header_ = http::Header();
  trailer_.clear();
  egress_ = Egress::kPending;
  status_ = 200;
  isHead_ = isHead;
  http10_ = http10;
  noBody_ = chunkedOut_ = false;
  declared_ = -1;
  written_ = 0;
  body_.clear();
  out_.clear();
}

void ResponseFramer::Informational(int status) {
  AppendStatusLine(out_, status);
  AppendFields(out_, header_);
  out_.append("\r\n");
}

void ResponseFramer::Fix(int status) {
  status_ = status;
  egress_ = Egress::kFixed;
}

void ResponseFramer::Switch() {
  egress_ = Egress::kCommitted;
  // With no body and no chunked framing, a later Finish adds nothing after this head.
  noBody_ = true;
  AppendStatusLine(out_, 101);
  AppendFields(out_, header_);
  if (!header_.Has("Date")) appendDate(out_);
  out_.append("\r\n");
}

void ResponseFramer::commitHead(bool atEnd, bool& keepAlive, bool lastForBody) {
  egress_ = Egress::kCommitted;
  const int s = status_;
  noBody_ = isHead_ || !http::BodyAllowed(s);
  declared_ = -1;
  // What the head's framing needs of the fields, in one scan of them.
  const std::string* cl = nullptr;
  bool trailerNamed = false;
  bool dated = false;
  bool closeAsked = false;
  for (const auto& f : header_) {
    switch (f.name.size()) {
      case 4:
        dated = dated || http::EqualFold(f.name, "Date");
        break;
      case 7:
        trailerNamed = trailerNamed || http::EqualFold(f.name, "Trailer");
        break;
      case 10:
        closeAsked = closeAsked ||
                     (http::EqualFold(f.name, "Connection") && http::HasToken(f.value, "close"));
        break;
      case 14:
        if (!cl && http::EqualFold(f.name, "Content-Length")) cl = &f.value;
        break;
      default:
        break;
    }
  }
  if (cl) declared_ = ParseContentLength(*cl);
  bool trailers = !http10_ && (!trailer_.empty() || trailerNamed);

  std::int64_t length = -1;  // the Content-Length to send, if any
  if (noBody_) {
    if (isHead_ || s == 304) length = declared_;
    if (isHead_ && length < 0 && atEnd && written_ > 0) length = written_;
  } else if (declared_ >= 0) {
    length = declared_;
  } else if (atEnd && !trailers) {
    length = static_cast<std::int64_t>(body_.size());
  } else if (!http10_) {
    chunkedOut_ = true;
  } else {
    keepAlive = false;  // the end of the connection ends the body
  }
  if (closeAsked) keepAlive = false;
  // A body left unread that is too large to drop, or one the client waits to
  // be asked for: this answer is the connection's last.
  if (lastForBody) keepAlive = false;

  const bool ownConnection = !keepAlive || http10_;
  AppendStatusLine(out_, s);
  for (const auto& f : header_) {
    if (http::EqualFold(f.name, "Content-Length") || http::EqualFold(f.name, "Transfer-Encoding"))
      continue;
    if (ownConnection && http::EqualFold(f.name, "Connection")) continue;
    AppendField(out_, f.name, f.value);
  }
  if (!dated) appendDate(out_);
  if (length >= 0) {
    out_.append("Content-Length: ");
    out_.append(std::to_string(length));
    out_.append("\r\n");
  }
  if (chunkedOut_) out_.append("Transfer-Encoding: chunked\r\n");
  if (!keepAlive && !http10_) out_.append("Connection: close\r\n");
  if (keepAlive && http10_) out_.append("Connection: keep-alive\r\n");
  out_.append("\r\n");
}

// Frames body bytes a then b for the wire: small ones are copied into out_,
// large ones are left for the connection to gather (sendNow).
void ResponseFramer::frameBody(std::string_view a, std::string_view b, bool& sendNow) {
  std::size_t n = a.size() + b.size();
  sendNow = false;
  // A chunk of size 0 would end a chunked body, so an empty write frames nothing.
  if (n == 0) return;
  if (chunkedOut_) {
    appendHex(out_, n);
    out_.append("\r\n");
  }
  if (out_.size() + n <= kGatherLimit) {
    out_.append(a);
    out_.append(b);
    if (chunkedOut_) out_.append("\r\n");
    return;
  }
  sendNow = true;
}

// After the head is committed with a declared length: drops held bytes past
// it. True when some had to go.
bool ResponseFramer::clampHeld() {
  // A handler can write first and declare afterwards: with 8 bytes held and a Content-Length of 5,
  // body_ is cut to 5 and written_ lowered to 5, which leaves no room for later writes.
  if (declared_ < 0 || noBody_ || static_cast<std::int64_t>(body_.size()) <= declared_)
    return false;
  body_.resize(static_cast<std::size_t>(declared_));
  written_ = declared_;
  return true;
}

bool ResponseFramer::Gathers(std::size_t size) const {
  if (egress_ == Egress::kCommitted) return false;
  // No body to send, or one held to go out with the head; a declared
  // length only ever cuts the bytes held.
  return isHead_ || !http::BodyAllowed(status_) || body_.size() + size <= kGatherLimit;
}

BodyStep ResponseFramer::Body(std::string_view data, bool& keepAlive, bool lastForBody) {
  BodyStep step;
  if (egress_ == Egress::kPending) egress_ = Egress::kFixed;
  bool tooLong = false;
  if (egress_ != Egress::kCommitted) {
    if (isHead_ || !http::BodyAllowed(status_)) {
      // Counted though dropped: commitHead may need the total for the Content-Length of a HEAD
      // answer.
      written_ += static_cast<std::int64_t>(data.size());
      if (!isHead_) step.error = make_error_code(Error::kBodyNotAllowed);
      return step;
    }
    if (const std::string* cl = header_.Get("Content-Length")) {
      std::int64_t declared = ParseContentLength(*cl);
      // With 10 declared and 8 written, room is 2: a write of 5 is cut to 2 and reported as too
      // long.
      std::int64_t room = declared > written_ ? declared - written_ : 0;
      if (declared >= 0 && static_cast<std::int64_t>(data.size()) > room) {
        data = data.substr(0, static_cast<std::size_t>(room));
        tooLong = true;
      }
    }
    if (body_.size() + data.size() <= kGatherLimit) {
      body_.append(data);
      written_ += static_cast<std::int64_t>(data.size());
      if (tooLong) step.error = make_error_code(Error::kBodyTooLong);
      return step;
    }
    commitHead(false, keepAlive, lastForBody);
    tooLong = clampHeld() || tooLong;
  }
  if (noBody_) {
    written_ += static_cast<std::int64_t>(data.size());
    if (!isHead_) step.error = make_error_code(Error::kBodyNotAllowed);
    return step;
  }
  if (declared_ >= 0) {
    std::int64_t room = declared_ > written_ ? declared_ - written_ : 0;
    if (static_cast<std::int64_t>(data.size()) > room) {
      data = data.substr(0, static_cast<std::size_t>(room));
      tooLong = true;
    }
  }
  std::string_view held = body_;
  bool sendNow;
  frameBody(held, data, sendNow);
  written_ += static_cast<std::int64_t>(data.size());
  if (sendNow) {
    step.sendNow = true;
    // The size line in out_ already counts held and data as one chunk, whose closing CR LF the
    // caller still has to send.
    step.chunkEnd = chunkedOut_;
    step.held = held;
    step.data = data;
  } else {
    // The held bytes are now in out_; kept here, they would be framed again by the next write.
    body_.clear();
  }
  if (tooLong) step.error = make_error_code(Error::kBodyTooLong);
  return step;
}

BodyStep ResponseFramer::Flush(bool& keepAlive, bool lastForBody) {
  if (egress_ != Egress::kCommitted) {
    commitHead(false, keepAlive, lastForBody);
    clampHeld();
  }
  std::string_view held = noBody_ ? std::string_view() : std::string_view(body_);
  bool sendNow;
  frameBody(held, {}, sendNow);
  BodyStep step;
  // A flush sends out whatever is framed, even without a body byte.
  step.sendNow = true;
  if (sendNow) {
    step.held = held;
    step.chunkEnd = chunkedOut_;
  }
  return step;
}

std::string_view ResponseFramer::Finish(bool& keepAlive, bool lastForBody) {
  std::string_view held;
  if (egress_ != Egress::kCommitted) {
    commitHead(true, keepAlive, lastForBody);
    clampHeld();
    // The caller sends out_ before the returned view, so chunked bytes must be copied into out_
    // here, ahead of the final chunk.
    if (!noBody_ && chunkedOut_ && !body_.empty()) {
      // Chunked at the end only to carry trailers: the body is small.
      appendHex(out_, body_.size());
      out_.append("\r\n");
      out_.append(body_);
      out_.append("\r\n");
    } else if (!noBody_) {
      held = body_;
    }
  }
  if (chunkedOut_) {
    out_.append("0\r\n");
    AppendFields(out_, trailer_);
    out_.append("\r\n");
  } else if (!noBody_ && declared_ >= 0 && written_ < declared_) {
    // Shorter than announced: only closing tells the client.
    keepAlive = false;
  }
  return held;
}

}  // namespace platform::http1
