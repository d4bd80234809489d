/*
 * Turns a client request into the HTTP/1.1 bytes sent upstream, in two steps that must agree on
 * the framing. PrepareHead validates the request and then writes the head; RequestBodyWriter
 * streams the body, and both take a negative contentLength to mean chunked. For a body of unknown
 * length, Peek comes first so that Empty can supply PrepareHead's bodyEmpty. The piece it read
 * stays in the buffer until Send writes it.
 */
#include "platform/httpclient/request_writer.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstdio>
#include <utility>

#include "platform/http1/h1_codec.hpp"
#include "platform/httpclient/errors.hpp"
#include "platform/httpclient/host_header.hpp"
#include "platform/text/quote.hpp"

namespace platform::httpclient {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kRequestBodyBuffer = 32768;

// A CR or LF would end the field's line early and let the rest be read as another field.
bool validFieldValue(std::string_view value) {
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

}  // namespace

// The head is appended to and addedGzip is only ever set to true, so out should be a fresh
// Prepared. Every check runs before the first append: on false, no part of the head has been
// written.
bool PrepareHead(const http::Request& req, bool viaProxy, bool bodyEmpty, Prepared& out,
                 std::string& error) {
  if (!http1::IsToken(req.method)) {
    error = "invalid method " + text::Quote(req.method, text::ControlEscape::kHex);
    return false;
  }
  for (const auto& f : req.header) {
    if (!http1::IsToken(f.name)) {
      error = "invalid header field name " + text::Quote(f.name, text::ControlEscape::kHex);
      return false;
    }
    if (!validFieldValue(f.value)) {
      error = "invalid header field value for " + text::Quote(f.name, text::ControlEscape::kHex);
      return false;
    }
  }
  // An unknown length (negative) counts as a body unless bodyEmpty says it ended at once; a length
  // of 0 does not, even with a body object present.
  out.hasBody = req.body != nullptr && req.contentLength != 0 && !bodyEmpty;
  // Our own framing replaces the client's Content-Length, so a value that
  // disagrees with the length we will send must not slip past. One length
  // repeated ("5, 5", or the field twice) is still that one length.
  for (auto value : req.header.Values("Content-Length")) {
    std::int64_t declared = http1::ParseContentLengthList(value);
    // A chunked body has a negative contentLength, which no valid declared value equals, so any
    // Content-Length beside it is refused.
    if (declared < 0 || (out.hasBody && declared != req.contentLength) ||
        (!out.hasBody && declared != 0)) {
      error = "request has an ambiguous Content-Length " +
              text::Quote(value, text::ControlEscape::kHex);
      return false;
    }
  }

  std::string target = req.url.RequestURI();
  if (viaProxy) target = "http://" + req.url.host + target;
  // Read as unsigned char so that bytes from 0x80 up are not negative and caught by the 0x20 test.
  // A space would split the request line.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) {
      error = "invalid request target " + text::Quote(target, text::ControlEscape::kHex);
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
    // Without a body these methods still state a zero length, so the upstream need not guess
    // whether one follows.
    http1::AppendField(h, "Content-Length", "0");
  }
  // The four skipped fields are settled above; copying them again would duplicate them or
  // contradict our framing. An empty User-Agent is thereby dropped.
  for (const auto& f : req.header) {
    if (http::EqualFold(f.name, "Host") || http::EqualFold(f.name, "User-Agent") ||
        http::EqualFold(f.name, "Content-Length") || http::EqualFold(f.name, "Transfer-Encoding"))
      continue;
    http1::AppendField(h, f.name, f.value);
  }
  // Added only when the client expressed no preference. A Range would otherwise select bytes of
  // the compressed form, and a HEAD answer has no body to shrink. addedGzip records that the
  // compression was our request, not the client's.
  if (!req.header.Has("Accept-Encoding") && !req.header.Has("Range") && req.method != "HEAD") {
    http1::AppendField(h, "Accept-Encoding", "gzip");
    out.addedGzip = true;
  }
  h.append("\r\n");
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
