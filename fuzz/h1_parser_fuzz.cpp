// Fuzzes the HTTP/1 request parser, the chunked decoder and the response
// parser with the same bytes, and then serves them as a client connection.
// Checks what must hold for any input: the parsers agree whether fed at once
// or in pieces, nothing refused is passed on, and the server ends cleanly.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/handler.hpp"
#include "platform/http1/h1_codec.hpp"
#include "platform/http1/h1_refusal.hpp"
#include "platform/http1/h1_server.hpp"

#include "fuzz/fuzz_checks.hpp"
#include "tests/unit/memory_stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace platform;

using fuzz::check;

using fuzz::clean;

void requestHead(std::string_view data, std::size_t step) {
  http1::RequestHead whole, pieces;
  http1::HeadScan scan1, scan2;
  const std::size_t limit = 4096;  // small, so the limit paths are reached
  auto a = http1::ParseRequestHead(data, whole, scan1, limit);
  http1::ParseResult b;
  for (std::size_t n = 0;; n = std::min(data.size(), n + step)) {
    b = http1::ParseRequestHead(data.substr(0, n), pieces, scan2, limit);
    if (b.status != http1::ParseStatus::kIncomplete || n == data.size()) break;
  }
  check(a.status == b.status && a.consumed == b.consumed);
  if (a.status != http1::ParseStatus::kComplete) return;
  check(a.consumed <= data.size() && a.consumed <= limit);
  check(http1::IsToken(whole.method) && !whole.target.empty());
  for (const auto& f : whole.fields) check(http1::IsToken(f.name) && clean(f.value));
  http1::Framing framing = http1::RequestFraming(whole);
  http1::CheckRequestHead(whole, framing);

  http1::ChunkedDecoder decoder;
  std::string_view rest = data.substr(a.consumed);
  std::size_t got = 0;
  while (!rest.empty()) {
    auto s = decoder.Feed(rest.substr(0, step));
    check(s.consumed <= std::min(rest.size(), step));
    got += s.data.size();
    rest.remove_prefix(s.consumed);
    if (s.status != http1::ChunkedDecoder::Status::kOk) break;
    if (s.consumed == 0) std::abort();
  }
  check(got <= data.size());
  for (const auto& f : decoder.Trailers()) check(http1::IsToken(f.name) && clean(f.value));
}

void responseHead(std::string_view data) {
  std::vector<char> copy(data.begin(), data.end());
  http1::ResponseHead head;
  http1::HeadScan scan;
  auto r = http1::ParseResponseHead(std::span<char>(copy.data(), copy.size()), head, scan, 4096);
  if (r.status != http1::ParseStatus::kComplete) return;
  for (const auto& f : head.fields) check(http1::IsToken(f.name) && clean(f.value));
  http1::ResponseFraming(head, "GET");
}

// Reads some of the body (how much depends on the path) and answers with a
// mix of writes, flushes and trailers.
class Echo final : public http::Handler {
 public:
  task::Task<void> Serve(http::ResponseWriter& w, http::Request& r) override {
    io::ErrorCode ec;
    char buf[64];
    if (r.body && r.target.size() % 2 == 0) {
      while (co_await r.body->Read(buf, ec) > 0) {
      }
    }
    if (r.target.size() % 3 == 0) w.HeaderMap().Set("Trailer", "X-T");
    co_await w.Write(std::string_view(r.target), ec);
    if (r.target.size() % 5 == 0) co_await w.Flush(ec);
    w.TrailerMap().Set("X-T", r.method);
    if (r.target.size() % 7 == 0) w.Abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = 1 + bytes[0] % 16;
  std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  requestHead(data, step);
  responseHead(data);

  // A client that sends the input in slices and then ends its side.
  static Echo echo;
  memtest::Wire wire;
  wire.input = data;
  wire.slice = step;
  asio::io_context ctx;
  asio::co_spawn(ctx,
                 http1::ServeConnection(
                     std::make_unique<memtest::MemoryStream>(ctx.get_executor(), wire), echo),
                 asio::detached);
  ctx.run();
  return 0;
}
