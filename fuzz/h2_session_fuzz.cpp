// Arbitrary bytes after the client preface into the HTTP/2 core, with a
// handler that reads the request body and answers with a body, flushes and
// trailers, so that every stream path runs. Input byte 0 picks the chunk
// size the bytes are fed in.
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <string>

#include "platform/http2/core_choice.hpp"

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using platform::io::ErrorCode;
using platform::task::Task;

class EchoHandler final : public platform::http::Handler {
 public:
  Task<void> Serve(ResponseWriter& w, Request& r) override {
    ErrorCode ec;
    std::size_t total = 0;
    if (r.body) {
      char buf[1024];
      while (std::size_t n = co_await r.body->Read(buf, ec)) total += n;
    }
    if (r.target.size() % 3 == 0) co_await w.WriteHeader(103, ec);
    w.HeaderMap().Set("X-Total", std::to_string(total));
    co_await w.Write(std::string_view(r.target), ec);
    if (r.target.size() % 2) co_await w.Flush(ec);
    w.TrailerMap().Set("X-End", "1");
    if (r.target.size() % 5 == 1) w.Abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static EchoHandler handler;
  boost::asio::io_context io;
  {
    auto core = platform::http2::NewSessionCore(handler, io.get_executor(), "192.0.2.1:1");
    std::string out;
    std::string in = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::size_t chunk = size ? (data[0] % 64) + 1 : 1;
    if (size) in.append(reinterpret_cast<const char*>(data + 1), size - 1);
    for (std::size_t at = 0; at < in.size(); at += chunk) {
      std::size_t n = std::min(chunk, in.size() - at);
      if (!core->Feed(std::span<const char>(in.data() + at, n))) break;
      io.restart();
      io.poll();
      out.clear();
      core->Drain(out, 1 << 20);
    }
    io.restart();
    io.poll();
    core->End();
    io.restart();
    io.poll();
  }
  return 0;
}
