// Plays an upstream: its bytes arrive in slices and are read the way the
// upstream client reads an answer, with the codec's pieces it uses (the
// answer head parser resumed over a growing buffer, the informational loop,
// the answer's framing and keep-alive decision, the chunked decoder fed
// slices no larger than the reader's buffer, and the gzip inflater with a
// small output span). Checks what the client relies on for any bytes: a head
// parsed in pieces is the head parsed whole, no head grows past its bound,
// every step that reports progress made some, and what is passed on is
// well-formed and never more than was sent.
//
// Input: byte 0 picks the slice size and the output span, byte 1 the
// request method, whether gzip was asked for, and the head limit; the rest
// is what the upstream sends.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http/status.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/httpclient/inflater.hpp"

#include "fuzz/fuzz_checks.hpp"

namespace {

using namespace platform;

// As many informational answers as the client takes before giving up.
constexpr int kMaxInformational = 5;
// Keeps a gzip bomb from making one run slow; the client bounds nothing
// here because it streams.
constexpr std::size_t kMaxInflated = 256 * 1024;

using fuzz::check;

using fuzz::clean;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The upstream's side of the connection: a slice at a time, then its end.
class Upstream {
 public:
  Upstream(std::string_view bytes, std::size_t slice) : bytes_(bytes), slice_(slice) {}
  bool Read(std::string& into) {
    if (pos_ == bytes_.size()) return false;
    std::size_t n = std::min(slice_, bytes_.size() - pos_);
    into.append(bytes_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view Rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  std::size_t slice_;
  std::size_t pos_ = 0;
};

// The same head parsed from a fresh copy of the bytes at once.
http1::ParseResult parseWhole(std::string_view bytes, std::size_t limit) {
  std::vector<char> copy(bytes.begin(), bytes.end());
  http1::ResponseHead head;
  http1::HeadScan scan;
  return http1::ParseResponseHead(std::span<char>(copy.data(), copy.size()), head, scan, limit);
}

void checkHead(const http1::ResponseHead& head) {
  check(head.status >= 0 && head.status <= 999);
  check(head.versionMajor == 1);
  check(clean(head.reason));
  for (const auto& f : head.fields) check(http1::IsToken(f.name) && clean(f.value));
}

void checkFraming(const http1::Framing& framing, const http1::ResponseHead& head,
                  std::string_view method) {
  if (framing.error != http1::FramingError::kNone) return;
  switch (framing.kind) {
    case http1::BodyKind::kNone:
      break;
    case http1::BodyKind::kLength:
      check(framing.length > 0);
      break;
    case http1::BodyKind::kChunked:
      check(framing.length == -1 && head.versionMinor >= 1);
      break;
    case http1::BodyKind::kUntilClose:
      check(framing.mustClose);
      break;
  }
  if (method == "HEAD" || !http::BodyAllowed(head.status))
    check(framing.kind == http1::BodyKind::kNone);
}

// Feeds body bytes to the inflater as the answer body does: the output span
// is the reader's, and a call that neither consumes nor produces would make
// the reader spin.
class Gunzip {
 public:
  explicit Gunzip(std::size_t outSize) : out_(outSize) {}
  // False once the stream is refused.
  bool Feed(std::string_view bytes) {
    while (!failed_ && !bytes.empty() && produced_ < kMaxInflated) {
      auto step = inflater_.Feed(std::span<const char>(bytes.data(), bytes.size()),
                                 std::span<char>(out_.data(), out_.size()));
      check(step.consumed <= bytes.size() && step.produced <= out_.size());
      if (step.status == httpclient::Inflater::Status::kError) {
        failed_ = true;
        break;
      }
      check(step.consumed > 0 || step.produced > 0);
      produced_ += step.produced;
      bytes.remove_prefix(step.consumed);
    }
    return !failed_;
  }

 private:
  httpclient::Inflater inflater_;
  std::vector<char> out_;
  std::size_t produced_ = 0;
  bool failed_ = false;
};

void readBody(const http1::Framing& framing, std::string& buffered, Upstream& upstream,
              std::size_t into, Gunzip* gunzip, std::size_t sent) {
  std::size_t passedOn = 0;
  auto pass = [&](std::string_view data) {
    passedOn += data.size();
    check(passedOn <= sent);
    return !gunzip || gunzip->Feed(data);
  };
  switch (framing.kind) {
    case http1::BodyKind::kNone:
      return;
    case http1::BodyKind::kLength: {
      auto remaining = static_cast<std::uint64_t>(framing.length);
      while (remaining > 0) {
        if (buffered.empty() && !upstream.Read(buffered)) return;  // cut short
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>({remaining, buffered.size(), into}));
        if (!pass(std::string_view(buffered).substr(0, n))) return;
        buffered.erase(0, n);
        remaining -= n;
      }
      return;
    }
    case http1::BodyKind::kUntilClose:
      do {
        if (!pass(buffered)) return;
        buffered.clear();
      } while (upstream.Read(buffered));
      return;
    case http1::BodyKind::kChunked: {
      http1::ChunkedDecoder decoder;
      while (true) {
        if (buffered.empty() && !upstream.Read(buffered)) return;  // cut short
        std::string_view input = std::string_view(buffered).substr(0, into);
        auto step = decoder.Feed(input);
        check(step.consumed <= input.size() && inside(step.data, input));
        check(step.data.size() <= into);
        if (step.status == http1::ChunkedDecoder::Status::kMalformed) return;
        if (!pass(step.data)) return;
        check(step.consumed > 0 || step.status == http1::ChunkedDecoder::Status::kDone);
        buffered.erase(0, step.consumed);
        if (step.status == http1::ChunkedDecoder::Status::kDone) {
          check(decoder.Done());
          std::size_t trailerBytes = 0;
          for (const auto& f : decoder.Trailers()) {
            check(http1::IsToken(f.name) && clean(f.value));
            trailerBytes += f.name.size() + f.value.size();
          }
          check(trailerBytes <= http1::kMaxTrailerBytes);
          return;
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
  const std::size_t slice = 1 + bytes[0] % 32;
  const std::size_t into = 1 + (bytes[0] >> 5) * 9;
  const std::string_view method = kMethods[bytes[1] & 3];
  const bool askedGzip = bytes[1] & 4;
  const std::size_t limit = bytes[1] & 8 ? 256 : 8192;
  const std::string_view sent(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  Upstream upstream(sent, slice);
  std::string buffered;
  for (int informational = 0;;) {
    // One head: the parse resumes over the growing buffer, as the client's
    // does until the buffer moves.
    http1::ResponseHead head;
    http1::HeadScan scan;
    http1::ParseResult parsed;
    std::string_view unread = upstream.Rest();
    const std::size_t before = buffered.size();
    while (true) {
      parsed = http1::ParseResponseHead(std::span<char>(buffered.data(), buffered.size()), head,
                                        scan, limit);
      if (parsed.status != http1::ParseStatus::kIncomplete) break;
      check(buffered.size() < limit);
      if (!upstream.Read(buffered)) return 0;  // closed before answering
    }
    // The bytes this head was parsed from, whole and at once: the same
    // verdict, unless the pieces stopped at a refusal the whole bytes would
    // only reach later.
    std::string whole = buffered.substr(0, before);
    whole.append(unread);
    auto once = parseWhole(whole, limit);
    if (parsed.status == http1::ParseStatus::kComplete) {
      check(once.status == parsed.status && once.consumed == parsed.consumed);
    }
    if (parsed.status != http1::ParseStatus::kComplete) return 0;
    check(parsed.consumed <= buffered.size() && parsed.consumed <= limit);
    checkHead(head);

    if (head.status >= 100 && head.status < 200 && head.status != 101) {
      if (++informational > kMaxInformational) return 0;
      buffered.erase(0, parsed.consumed);
      continue;
    }
    http1::Framing framing = http1::ResponseFraming(head, method);
    checkFraming(framing, head, method);
    http1::KeepAlive(head.versionMajor, head.versionMinor, head.fields);
    if (framing.error != http1::FramingError::kNone || head.status == 101) return 0;

    http::Header header;
    for (const auto& f : head.fields) header.Add(f.name, f.value);
    const std::string* encoding = header.Get("Content-Encoding");
    bool gunzip = askedGzip && framing.kind != http1::BodyKind::kNone && encoding &&
                  http::EqualFold(*encoding, "gzip");
    buffered.erase(0, parsed.consumed);
    Gunzip inflater(into);
    readBody(framing, buffered, upstream, into, gunzip ? &inflater : nullptr, sent.size());
    return 0;
  }
}
