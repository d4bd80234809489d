// Drives the HTTP/2 core with whole client frame sequences. Where the
// session target feeds raw bytes (which rarely get past the first frame
// header), this one reads its input as a program that writes frames with
// valid 9-byte headers: a type, flags, a stream id picked mostly among the
// ids in play, and a payload shaped for the type (SETTINGS entries, window
// increments, priorities, random DATA) or random. HEADERS carry real HPACK
// blocks, encoded by one encoder per connection from fields the input picks
// (pseudo-headers, content-length, te, random names and values), and may be
// split over CONTINUATION frames, so the request checks and the stream
// states are reached. The handler reads the body and answers with a body,
// flushes and trailers. Checks that the server's output is a sequence of
// whole frames within the frame size the client allowed, and that it never
// pushes.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http2/core_choice.hpp"

#include "fuzz/fuzz_checks.hpp"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::io::ErrorCode;
using platform::task::Task;

using fuzz::check;

class EchoHandler final : public platform::http::Handler {
 public:
  Task<void> Serve(ResponseWriter& w, Request& r) override {
    ErrorCode ec;
    std::size_t total = 0;
    if (r.body && r.target.size() % 4 != 3) {
      char buf[1024];
      while (std::size_t n = co_await r.body->Read(buf, ec)) total += n;
    }
    if (r.target.size() % 3 == 0) co_await w.WriteHeader(103, ec);
    w.HeaderMap().Set("X-Total", std::to_string(total));
    std::string body(r.target.size() * 97 % 70000, 'b');
    co_await w.Write(std::string_view(body), ec);
    if (r.target.size() % 2) co_await w.Flush(ec);
    w.TrailerMap().Set("X-End", "1");
    if (r.target.size() % 5 == 1) w.Abort();
  }
};

// The input, read a piece at a time; past its end every piece is zero.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint32_t U16() { return std::uint32_t(Byte()) << 8 | Byte(); }
  std::uint32_t U32() { return U16() << 16 | U16(); }
  // Up to n bytes of the input as they stand.
  std::string_view Bytes(std::size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

void appendFrame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                 std::string_view payload) {
  const std::size_t n = payload.size();
  const char head[9] = {char(n >> 16),      char(n >> 8),      char(n),
                        char(type),         char(flags),       char((stream >> 24) & 0x7f),
                        char(stream >> 16), char(stream >> 8), char(stream)};
  out.append(head, 9);
  out.append(payload);
}

void appendU32(std::string& out, std::uint32_t v) {
  out += char(v >> 24);
  out += char(v >> 16);
  out += char(v >> 8);
  out += char(v);
}

// Writes the frames of one client connection, keeping what the ids and the
// HPACK encoder need to stay plausible.
class Client {
 public:
  Client() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~Client() { nghttp2_hd_deflate_del(deflater_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::uint32_t MaxFrameSize() const { return maxFrameSize_; }

  void Settings(Input& in, std::string& out, bool ack) {
    std::string payload;
    for (int n = ack ? 0 : in.Byte() % 5; n > 0; --n) {
      std::uint16_t id = 1 + in.Byte() % 9;
      std::uint32_t value = in.Byte() & 1 ? in.U32() : in.U16();
      if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE) maxFrameSize_ = std::max(maxFrameSize_, value);
      payload += char(id >> 8);
      payload += char(id);
      appendU32(payload, value);
    }
    appendFrame(out, NGHTTP2_SETTINGS, ack ? NGHTTP2_FLAG_ACK : 0, 0, payload);
  }

  void Next(Input& in, std::string& out) {
    const std::uint8_t op = in.Byte();
    const std::uint8_t flags = in.Byte();
    const std::uint32_t stream = streamId(in.Byte(), in);
    std::string payload;
    switch (op % 12) {
      case 0: {  // DATA, sometimes large enough to spend the windows
        // Large payloads repeat one input byte (the pad length, if
        // padded), so they cost the input no more than a small one.
        if (op & 0x80) {
          std::size_t n = in.U16() % 16385;
          payload.assign(n, char(in.Byte()));
        } else {
          std::size_t n = in.Byte();
          payload.assign(in.Bytes(n));
          payload.resize(n, 'd');
        }
        appendFrame(out, NGHTTP2_DATA, flags & (NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_PADDED),
                    stream, payload);
        return;
      }
      case 1:
      case 2:
        headers(in, out, flags, stream);
        return;
      case 3:  // PRIORITY, its dependency sometimes on itself
        appendU32(payload, in.Byte() & 1 ? stream : in.U32());
        payload += char(in.Byte());
        break;
      case 4:
        appendU32(payload, in.Byte() % 16);
        break;
      case 5:
        Settings(in, out, flags & NGHTTP2_FLAG_ACK);
        return;
      case 6:  // PING
        payload.assign(in.Bytes(8));
        payload.resize(8);
        break;
      case 7:  // GOAWAY
        appendU32(payload, in.U32());
        appendU32(payload, in.Byte() % 16);
        payload.append(in.Bytes(in.Byte() % 16));
        break;
      case 8: {  // WINDOW_UPDATE, zero now and then
        std::uint32_t increment = in.Byte() & 1 ? in.U32() & 0x7fffffff : in.U16();
        appendU32(payload, increment);
        break;
      }
      case 9:  // CONTINUATION out of place
        payload.assign(in.Bytes(in.Byte()));
        break;
      case 10:  // an extension frame, to be ignored
        payload.assign(in.Bytes(in.Byte()));
        appendFrame(out, 10 + in.Byte() % 246, flags, stream, payload);
        return;
      default:  // any type with a random payload, PUSH_PROMISE among them
        payload.assign(in.Bytes(in.Byte()));
        appendFrame(out, in.Byte() % 10, flags, stream, payload);
        return;
    }
    appendFrame(out,
                op % 12 == 3   ? NGHTTP2_PRIORITY
                : op % 12 == 4 ? NGHTTP2_RST_STREAM
                : op % 12 == 6 ? NGHTTP2_PING
                : op % 12 == 7 ? NGHTTP2_GOAWAY
                : op % 12 == 8 ? NGHTTP2_WINDOW_UPDATE
                               : NGHTTP2_CONTINUATION,
                flags, stream, payload);
  }

 private:
  // Mostly the next new client stream or the last one opened; now and then
  // stream 0, an even id, a lower one or any 31-bit id.
  std::uint32_t streamId(std::uint8_t pick, Input& in) {
    switch (pick >> 5) {
      case 0:
      case 1:
        return last_ ? last_ : 1;
      case 2:
      case 3:
        return last_ ? last_ + 2 : 1;
      case 4:
        return 0;
      case 5:
        return last_ > 2 ? last_ - 2 : 1;
      case 6:
        return 2 + 2 * (pick % 8);
      default:
        return in.U32() & 0x7fffffff;
    }
  }

  void field(std::vector<std::string>& text, Input& in) {
    static constexpr std::string_view kMethods[] = {"GET",     "POST",    "HEAD",
                                                    "CONNECT", "OPTIONS", "get"};
    static constexpr std::string_view kPaths[] = {"/", "/x", "*", "", "/a?b", "//..%2f"};
    static constexpr std::string_view kNames[] = {"content-length", "te",      "connection",
                                                  "host",           "cookie",  "x-a",
                                                  "Upper",          "trailer", ":unknown"};
    std::uint8_t pick = in.Byte();
    switch (pick % 10) {
      case 0:
        text.insert(text.end(), {":method", std::string(kMethods[pick / 10 % 6])});
        return;
      case 1:
        text.insert(text.end(), {":path", std::string(kPaths[pick / 10 % 6])});
        return;
      case 2:
        text.insert(text.end(), {":scheme", pick & 0x10 ? "http" : "https"});
        return;
      case 3:
        text.insert(text.end(), {":authority", pick & 0x10 ? "localhost:8443" : "a b"});
        return;
      case 4:
        text.insert(text.end(), {":protocol", "websocket"});
        return;
      case 5:
        text.insert(text.end(), {"content-length", std::to_string(in.U16() % 300)});
        return;
      case 6:
        text.insert(text.end(), {"te", pick & 0x10 ? "trailers" : "gzip"});
        return;
      case 7:
        text.insert(text.end(),
                    {std::string(kNames[pick / 10 % 9]), std::string(in.Bytes(in.Byte() % 8))});
        return;
      default:
        text.insert(text.end(), {std::string(in.Bytes(1 + in.Byte() % 8)),
                                 std::string(in.Bytes(in.Byte() % 32))});
        return;
    }
  }

  void headers(Input& in, std::string& out, std::uint8_t flags, std::uint32_t stream) {
    std::vector<std::string> text;
    if (in.Byte() & 1) {  // a well-formed request to start from
      text = {":method", "GET", ":scheme", "https", ":authority", "localhost", ":path", "/p"};
      if (flags & 0x80) text[1] = "POST";
    }
    for (int n = in.Byte() % 6; n > 0; --n) field(text, in);
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(text[i].data()),
                     reinterpret_cast<std::uint8_t*>(text[i + 1].data()), text[i].size(),
                     text[i + 1].size(), NGHTTP2_NV_FLAG_NONE});
    }
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()),
                                      block.size(), nva.data(), nva.size());
    block.resize(n > 0 ? std::size_t(n) : 0);
    if (stream > last_ && stream % 2 == 1) last_ = stream;

    // END_STREAM and PRIORITY as the input says; the block whole or in
    // pieces of a size it picks.
    std::string payload;
    std::uint8_t headFlags = flags & (NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_PRIORITY);
    if (headFlags & NGHTTP2_FLAG_PRIORITY) {
      appendU32(payload, in.U32());
      payload += char(in.Byte());
    }
    std::size_t piece = flags & 0x40 ? 1 + in.Byte() % 64 : block.size() + 1;
    std::string_view rest = block;
    payload.append(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
    appendFrame(out, NGHTTP2_HEADERS, headFlags | (rest.empty() ? NGHTTP2_FLAG_END_HEADERS : 0),
                stream, payload);
    while (!rest.empty()) {
      std::string_view part = rest.substr(0, piece);
      rest.remove_prefix(part.size());
      appendFrame(out, NGHTTP2_CONTINUATION, rest.empty() ? NGHTTP2_FLAG_END_HEADERS : 0, stream,
                  part);
    }
  }

  nghttp2_hd_deflater* deflater_ = nullptr;
  std::uint32_t last_ = 0;
  std::uint32_t maxFrameSize_ = 16384;
};

// The server's bytes, split into frames as they arrive.
class ServerFrames {
 public:
  void Add(const std::string& bytes, std::uint32_t maxFrameSize) {
    pending_ += bytes;
    std::string_view rest = pending_;
    while (rest.size() >= 9) {
      std::uint32_t length = std::uint32_t(std::uint8_t(rest[0])) << 16 |
                             std::uint32_t(std::uint8_t(rest[1])) << 8 | std::uint8_t(rest[2]);
      check(length <= maxFrameSize);
      check(std::uint8_t(rest[3]) != NGHTTP2_PUSH_PROMISE);
      if (rest.size() < 9 + length) break;
      rest.remove_prefix(9 + length);
    }
    pending_.erase(0, pending_.size() - rest.size());
  }

 private:
  std::string pending_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EchoHandler handler;
  if (size == 0) return 0;
  Input in(data, size);
  const std::size_t chunk = 1 + in.Byte() % 128;

  Client client;
  std::string wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  client.Settings(in, wire, false);
  for (int frames = 0; !in.Empty() && frames < 512; ++frames) client.Next(in, wire);

  boost::asio::io_context io;
  {
    auto core = platform::http2::NewSessionCore(handler, io.get_executor(), "192.0.2.1:1");
    ServerFrames frames;
    std::string out;
    for (std::size_t at = 0; at < wire.size(); at += chunk) {
      std::size_t n = std::min(chunk, wire.size() - at);
      if (!core->Feed(std::span<const char>(wire.data() + at, n))) break;
      io.restart();
      io.poll();
      out.clear();
      core->Drain(out, 1 << 20);
      frames.Add(out, client.MaxFrameSize());
    }
    io.restart();
    io.poll();
    out.clear();
    core->Drain(out, 1 << 20);
    frames.Add(out, client.MaxFrameSize());
    core->End();
    io.restart();
    io.poll();
  }
  return 0;
}
