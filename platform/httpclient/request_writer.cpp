#include "platform/httpclient/request_writer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/http1/h1_codec.hpp"
#include "platform/httpclient/errors.hpp"
#include "platform/httpclient/host_header.hpp"
#include "platform/memory/thread_spares.hpp"
#include "platform/text/quote.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kRequestBodyBuffer = 32768;

// Per thread, the head buffers of finished exchanges, so that an exchange
// writes its head without a heap call once its loop has served a few.
constexpr std::size_t kSpareHeads = 64;
constexpr std::size_t kLargestSpareHead = 4096;
constexpr std::size_t kHeadRoom = 512;

struct HeadTag;
using SpareHeads = memory::ThreadSpares<std::string, kSpareHeads, HeadTag>;

void takeSpareHead(std::string& head) {
  if (head.capacity() < kHeadRoom) SpareHeads::Take(head);
}

bool bodyMethod(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// What one scan of the request's fields tells the head writer.
struct FieldFacts {
  const std::string* userAgent = nullptr;  // the first one
  bool acceptEncoding = false;
  bool range = false;
  std::size_t copiedBytes = 0;  // the fields written as they are, framed as lines
};

// The fields that the head writes itself (and so skips when copying).
bool writtenApart(std::string_view name) {
  switch (name.size()) {
    case 4:
      return http::EqualFold(name, "Host");
    case 10:
      return http::EqualFold(name, "User-Agent");
    case 14:
      return http::EqualFold(name, "Content-Length");
    case 17:
      return http::EqualFold(name, "Transfer-Encoding");
    default:
      return false;
  }
}

// Writes into a region sized for exactly what goes in it.
struct Cursor {
  char* at;
  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void field(std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  }
};

std::size_t lineSize(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

}  // namespace

Prepared::~Prepared() {
  if (head.capacity() < kHeadRoom || head.capacity() > kLargestSpareHead) return;
  head.clear();
  SpareHeads::Give(head);
}

bool PrepareHead(const http::Request& req, bool viaProxy, bool bodyEmpty, Prepared& out,
                 std::string& error) {
  if (!http1::IsToken(req.method)) {
    error = "invalid method " + text::Quote(req.method, text::ControlEscape::kHex);
    return false;
  }
  out.hasBody = req.body != nullptr && req.contentLength != 0 && !bodyEmpty;
  // One scan checks every field and notes what the head needs of them. A bad
  // name or value is reported before a bad length, wherever each stands.
  FieldFacts facts;
  const std::string* badLength = nullptr;
  // The fields written apart, by place, when they are few enough to mark.
  const auto& fields = req.header.Fields();
  const bool marked = fields.size() <= 64;
  std::uint64_t apart = 0;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const http::Field& f = fields[i];
    if (!http1::IsToken(f.name)) {
      error = "invalid header field name " + text::Quote(f.name, text::ControlEscape::kHex);
      return false;
    }
    if (http1::HasLineBreakOrNul(f.value)) {
      error = "invalid header field value for " + text::Quote(f.name, text::ControlEscape::kHex);
      return false;
    }
    if (writtenApart(f.name)) {
      if (marked) apart |= std::uint64_t{1} << i;
      if (!facts.userAgent && http::EqualFold(f.name, "User-Agent")) facts.userAgent = &f.value;
      // Our own framing replaces the client's Content-Length, so a value
      // that disagrees with the length we will send must not slip past. One
      // length repeated ("5, 5", or the field twice) is still that one
      // length.
      if (!badLength && http::EqualFold(f.name, "Content-Length")) {
        std::int64_t declared = http1::ParseContentLengthList(f.value);
        if (declared < 0 || (out.hasBody && declared != req.contentLength) ||
            (!out.hasBody && declared != 0))
          badLength = &f.value;
      }
      continue;
    }
    facts.copiedBytes += lineSize(f.name, f.value);
    if (http::EqualFold(f.name, "Accept-Encoding")) facts.acceptEncoding = true;
    if (http::EqualFold(f.name, "Range")) facts.range = true;
  }
  if (badLength) {
    error = "request has an ambiguous Content-Length " +
            text::Quote(*badLength, text::ControlEscape::kHex);
    return false;
  }

  std::string target = req.url.RequestURI();
  if (viaProxy) target = "http://" + req.url.host + target;
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      error = "invalid request target " + text::Quote(target, text::ControlEscape::kHex);
      return false;
    }
  }

  // The head's parts are known now: it is written in one piece, sized once.
  // Every field was checked above and the Host value holds only host bytes,
  // so nothing needs escaping on the way.
  const std::string host = OutgoingHost(req.host, req.url.host);
  std::string_view userAgent;
  if (facts.userAgent) userAgent = *facts.userAgent;
  std::string_view framingName;
  char length[24];
  std::string_view framingValue;
  if (out.hasBody) {
    if (req.contentLength > 0) {
      framingName = "Content-Length";
      framingValue = std::string_view(
          length, static_cast<std::size_t>(std::snprintf(
                      length, sizeof length, "%lld", static_cast<long long>(req.contentLength))));
    } else {
      framingName = "Transfer-Encoding";
      framingValue = "chunked";
    }
  } else if (bodyMethod(req.method)) {
    framingName = "Content-Length";
    framingValue = "0";
  }
  out.addedGzip = !facts.acceptEncoding && !facts.range && req.method != "HEAD";

  constexpr std::string_view kVersion = " HTTP/1.1\r\n";
  std::size_t size = req.method.size() + 1 + target.size() + kVersion.size() +
                     lineSize("Host", host) + facts.copiedBytes + 2;
  if (!userAgent.empty()) size += lineSize("User-Agent", userAgent);
  if (!framingName.empty()) size += lineSize(framingName, framingValue);
  if (out.addedGzip) size += lineSize("Accept-Encoding", "gzip");

  std::string& h = out.head;
  takeSpareHead(h);
  h.clear();
  // Room enough that the buffer can serve as a spare for the next head.
  h.reserve(std::max(size, kHeadRoom));
  h.resize(size);
  Cursor c{h.data()};
  c.put(req.method);
  c.put(" ");
  c.put(target);
  c.put(kVersion);
  c.field("Host", host);
  if (!userAgent.empty()) c.field("User-Agent", userAgent);
  if (!framingName.empty()) c.field(framingName, framingValue);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const http::Field& f = fields[i];
    if (marked ? !(apart & (std::uint64_t{1} << i)) : !writtenApart(f.name))
      c.field(f.name, f.value);
  }
  if (out.addedGzip) c.field("Accept-Encoding", "gzip");
  c.put("\r\n");
  out.expectContinue = out.hasBody && http::HasToken(req.header, "Expect", "100-continue");
  return true;
}

// Call it at most once and before Send: a second read would overwrite the buffered piece.
Task<bool> RequestBodyWriter::Peek(std::string& error) {
  ErrorCode ec;
  pending_ = co_await read(ec);
  if (ec) {
    error = "reading request body: " + ec.message();
    co_return false;
  }
  ended_ = pending_ == 0;
  co_return true;
}

Task<BodySent> RequestBodyWriter::Send(io::Stream& upstream, std::string& error) {
  std::int64_t total = 0;
  ErrorCode ec;
  while (true) {
    // The peeked piece goes first; taking it also zeroes pending_, so later rounds read afresh.
    std::size_t n = std::exchange(pending_, 0);
    if (n == 0 && !ended_) n = co_await read(ec);
    if (ec) {
      error = "reading request body: " + ec.message();
      co_return BodySent::kRequestFailed;
    }
    if (n == 0) break;
    total += static_cast<std::int64_t>(n);
    // Checked before writing, so the excess piece is not sent: with a length of 10 and pieces of 8
    // and 4, total reaches 12 and only 8 bytes have gone out.
    if (!chunked_ && total > req_.contentLength) {
      error = "request body longer than its Content-Length";
      co_return BodySent::kBadLength;
    }
    if (chunked_) {
      char size[24];
      // The chunk size is in hex: a full buffer of 32768 bytes gives "8000". Even 16 digits with
      // CRLF and the terminator need 19 of the 24 bytes.
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      std::array<asio::const_buffer, 3> pieces = {asio::buffer(size, static_cast<std::size_t>(len)),
                                                  asio::buffer(buffer_.get(), n),
                                                  asio::buffer("\r\n", 2)};
      co_await upstream.Write(pieces, ec);
    } else {
      co_await upstream.Write(std::string_view(buffer_.get(), n), ec);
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
  // The last chunk is written only after a clean end. A failed read returns earlier, so the
  // upstream cannot take a cut-off body for a whole one.
  if (chunked_) {
    co_await upstream.Write(std::string_view("0\r\n\r\n", 5), ec);
    if (ec) {
      error = "writing request body: " + ec.message();
      co_return BodySent::kUpstreamFailed;
    }
  }
  co_return BodySent::kWhole;
}

Task<std::size_t> RequestBodyWriter::read(ErrorCode& ec) {
  // Allocated on the first read and reused, so a request whose body is never read costs no buffer.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kRequestBodyBuffer);
  std::size_t n = co_await req_.body->Read(std::span<char>(buffer_.get(), kRequestBodyBuffer), ec);
  // Zero bytes with an error is a failure, not the end of the body.
  if (!ec && n == 0) ended_ = true;
  co_return n;
}

}  // namespace platform::httpclient
