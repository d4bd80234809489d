// The HTTP/1 server connection driven in memory: a scripted client sends its
// bytes (in slices of every size, to shake out incremental parsing) and then
// ends the stream; the test compares what the server wrote.
#include "platform/http1/h1_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http1/h1_codec.hpp"
#include "platform/io/tcp_stream.hpp"
#include "tests/unit/memory_stream.hpp"

namespace platform::http1 {
namespace {

namespace asio = boost::asio;
using io::ErrorCode;
using task::Task;

// Answers by path, each exercising one part of the writer or reader.
class ProbeHandler final : public http::Handler {
 public:
  Task<void> Serve(http::ResponseWriter& w, http::Request& r) override {
    ErrorCode ec;
    std::string_view path = r.url.path;
    // Thrown before anything is written, so the expected output for this path is empty: no status
    // line goes out.
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/echo") {
      std::string body;
      // Seven bytes are fewer than the test bodies need, so an 11-byte "hello world" takes at
      // least two reads.
      char part[7];
      if (r.body) {
        for (;;) {
          // A count of 0 ends the loop both at the end of the body and on a failure. ec tells the
          // two apart, so it has to be looked at before the write below reuses it.
          std::size_t n = co_await r.body->Read(part, ec);
          if (n == 0) break;
          body.append(part, n);
        }
      }
      std::string out = "body=" + body;
      if (ec) out += ";error";
      // Trailers follow the last chunk on the wire, so they are read after the body loop has
      // reached the end.
      for (const auto& f : r.trailer) out += ";" + f.name + "=" + f.value;
      co_await w.Write(std::string_view(out), ec);
    } else if (path == "/flush") {
      co_await w.Write(std::string_view("a"), ec);
      // Flushing sends the head before the body's length is known. That rules out a computed
      // Content-Length: HTTP/1.1 falls back to chunks, HTTP/1.0 to a body ended by closing.
      co_await w.Flush(ec);
      co_await w.Write(std::string_view("b"), ec);
    } else if (path == "/length") {
      w.HeaderMap().Set("Content-Length", "5");
      // Eleven bytes against a declared five: "hello" still goes out and the surplus is reported
      // through ec. The message is kept because the client's view of the answer does not show the
      // error.
      co_await w.Write(std::string_view("hello world"), ec);
      if (ec) lastError = ec.message();
    } else if (path == "/short") {
      w.HeaderMap().Set("Content-Length", "10");
      // Seven bytes stay owed. The connection cannot be reused after this, as the client would
      // take the start of the next answer for the rest of this body.
      co_await w.Write(std::string_view("abc"), ec);
    } else if (path == "/trailers") {
      w.HeaderMap().Set("Trailer", "X-T");
      co_await w.Write(std::string_view("data"), ec);
      w.TrailerMap().Set("X-T", "1");
      // X-U is not named in the Trailer header, yet the expected output carries it after X-T.
      w.TrailerMap().Set("X-U", "2");
    } else if (path == "/abort") {
      co_await w.Write(std::string_view("partial"), ec);
      // Puts the chunk on the wire before the abort. With no final zero-length chunk after it, the
      // client can tell that the body was cut off.
      co_await w.Flush(ec);
      w.Abort();
    } else if (path == "/status") {
      co_await w.WriteHeader(std::stoi(r.url.rawQuery), ec);
      // For 204 and 304 this byte must not reach the wire, or the client would read it as the
      // beginning of the next answer.
      co_await w.Write(std::string_view("x"), ec);
    } else if (path == "/hints") {
      w.HeaderMap().Set("Link", "</a>");
      co_await w.WriteHeader(103, ec);
      // The header map is still in use after the 103, so without clearing it Link would be
      // repeated in the final 200.
      w.HeaderMap().clear();
      co_await w.Write(std::string_view("ok"), ec);
    } else if (path == "/upgrade") {
      w.HeaderMap().Set("Upgrade", "x");
      w.HeaderMap().Set("Connection", "Upgrade");
      co_await w.WriteHeader(101, ec);
      // Taking over comes after the 101, so the head is already written in HTTP/1 form when the
      // raw stream changes hands.
      auto taken = w.TakeOver();
      if (!taken) co_return;
      // Bytes the server had read past the request head come first, then whatever is still in the
      // stream. How "RAW" is split between the two depends on the slice size, but joined in this
      // order they give the same text.
      std::string got = taken->buffered;
      char part[16];
      for (;;) {
        std::size_t n = co_await taken->stream->ReadSome(part, ec);
        // The end of the stream arrives as an error too, so this is the loop's ordinary exit and
        // not a failure. The write below then reuses ec.
        if (ec) break;
        got.append(part, n);
      }
      co_await taken->stream->Write("got=" + got, ec);
    } else if (path == "/switch-only") {
      co_await w.WriteHeader(101, ec);
    } else if (path == "/big") {
      std::string piece(1000, 'z');
      // 40 pieces of 1000 bytes make 40000 bytes with no declared length, enough that the answer
      // is expected in chunks and not with a computed Content-Length.
      for (int i = 0; i < 40; ++i) co_await w.Write(std::string_view(piece), ec);
    } else if (path == "/cancel") {
      co_await waitUnlessCancelled(w, r);
    } else {
      co_await w.Write(std::string_view("ok"), ec);
    }
  }
  // Both members outlive a single request: one handler serves a whole connection, so cancelled
  // adds up over all its requests, and lastError stays empty unless a /length write overruns.
  std::string lastError;
  int cancelled = 0;

 private:
  // Waits a little, as a handler waiting on its upstream would, unless the
  // request is cancelled first, and says which it was.
  Task<void> waitUnlessCancelled(http::ResponseWriter& w, http::Request& r) {
    ErrorCode ec;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
    // The callback holds a reference to the local timer, so it must not outlive this coroutine.
    // Cancelling the timer ends the wait early, and redirect_error turns that into an error code
    // where an exception would otherwise be thrown.
    auto watch = r.cancel->OnCancel([&timer] { timer.cancel(); });
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Drops the callback as soon as the wait is over, so a cancel that comes during the write
    // below no longer reaches for the timer.
    watch.Reset();
    if (r.cancel->Cancelled()) ++cancelled;
    co_await w.Write(std::string_view(r.cancel->Cancelled() ? "cancelled" : "running"), ec);
  }
};

// Replaces the changing Date value so that answers can be compared as plain strings. The pattern
// stops at the carriage return, so it handles one header line at a time and covers all the answers
// in a pipelined output.
std::string normalise(const std::string& out) {
  static const std::regex date("Date: [^\r]*\r\n");
  return std::regex_replace(out, date, "Date: D\r\n");
}

struct Served {
  std::string output;
  bool closed = false;
};

// Runs one connection to its end over an in-memory wire. failWrite picks the write that fails,
// counted from 1, and the default 0 lets all of them succeed.
Served serve(const std::string& input, std::size_t slice, ProbeHandler& handler,
             int failWrite = 0) {
  asio::io_context ctx;
  memtest::Wire wire;
  wire.input = input;
  wire.slice = slice;
  wire.failWrite = failWrite;
  asio::co_spawn(
      ctx,
      ServeConnection(std::make_unique<memtest::MemoryStream>(ctx.get_executor(), wire), handler),
      asio::detached);
  // Returns once the connection has no work left, so the wire and the handler, which the detached
  // coroutine uses by reference, stay alive as long as it needs them. The output is complete from
  // here on.
  ctx.run();
  Served run;
  run.output = normalise(wire.output);
  run.closed = wire.closed;
  return run;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kOk = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nok";
// One byte at a time splits tokens and line ends everywhere, three moves the cuts around, and a
// mebibyte hands over even the 300000-byte body in one piece.
const std::size_t kSlices[] = {1, 3, 1 << 20};

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

// The expected output is the same for all slice sizes, as the way bytes arrive must not show in
// the answers. A fresh handler for each run keeps counters and errors from carrying over.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    for (std::size_t slice : kSlices) {
      ProbeHandler handler;
      EXPECT_EQ(serve(c.input, slice, handler).output, c.want) << c.name << ", slice " << slice;
    }
  }
}

TEST(H1Server, ConnectionReuseAndFraming) {
  // The trailing kGet in many inputs is a probe. If the expected output goes on with kOk the
  // connection was reused, and if it stops earlier the server ended the connection and dropped
  // that request.
  runCases({
      {"pipelined requests answered in order", kGet + kGet, kOk + kOk},
      {"HTTP/1.0 closes after one answer", "GET / HTTP/1.0\r\n\r\n" + kGet, kOk},
      {"HTTP/1.0 keep-alive on request",
       "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok" + kOk},
      {"Connection: close ends after the answer",
       "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"HEAD has the length but no body", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\n" + kOk},
      {"flush on 1.1 makes it chunked", "GET /flush HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n1\r\nb\r\n0\r\n"
       "\r\n" +
           kOk},
      {"flush on 1.0 is close-delimited", "GET /flush HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\n\r\nab"},
      {"declared length is kept and enforced", "GET /length HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello" + kOk},
      {"short of the declared length closes", "GET /short HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 10\r\n\r\nabc"},
      {"declared and undeclared trailers", "GET /trailers HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTrailer: X-T\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata"
       "\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n"},
      {"abort leaves the chunked body open and closes",
       "GET /abort HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n"},
      {"204 and 304 carry no body",
       "GET /status?204 HTTP/1.1\r\nHost: a\r\n\r\nGET /status?304 HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\nHTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n"},
      {"informational status goes out at once", "GET /hints HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk},
      {"takeover hands over the stream and the buffered bytes",
       "GET /upgrade HTTP/1.1\r\nHost: a\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\nRAW",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\nDate: "
       "D\r\n\r\ngot=RAW"},
      {"a handler that throws ends the connection as an abort",
       "GET /throw HTTP/1.1\r\nHost: a\r\n\r\n" + kGet, ""},
      {"a switch that is not taken over still ends HTTP/1 on the connection",
       "GET /switch-only HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 101 Switching Protocols\r\nDate: D\r\n\r\n"},
  });
}

TEST(H1Server, RequestBodies) {
  // The lengths follow from the echo format: "body=" and "hello world" are 5 + 11 = 16 bytes,
  // ";X-Sum=9" adds 8 to make 24, and "body=abc;error" is 14. In the broken chunked case X stands
  // where the line end after the chunk belongs, so "abc" is delivered before the error. Where an
  // unread body rules out reuse, "Connection: close" is in the answer's head, so that has to be
  // settled before the head is written.
  runCases({
      {"content-length body, then the next request",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 11\r\n\r\nhello world" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 16\r\n\r\nbody=hello world" + kOk},
      {"chunked body with trailers",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\nX-Sum: 9\r\n\r\n" +
           kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 24\r\n\r\nbody=hello world;X-Sum=9" + kOk},
      {"unread bodies are drained",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
           kGet,
       kOk + kOk + kOk},
      {"an unread body past the drain bound closes",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'x') +
           kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"100-continue is sent when the body is first read",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\n\r\n"
       "body=hi"},
      {"100-continue never asked for: no 100, and the connection ends",
       "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"},
      {"broken chunked body: the handler sees an error, the connection ends",
       "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
       "body=abc;error"},
      {"truncated body: the handler sees an error",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
       "body=abc;error"},
  });
}

TEST(H1Server, AsteriskTarget) {
  // Three body bytes are read and dropped so the next request starts at the right place, while
  // 5000 exceed the 4096-byte bound and end the connection. An HTTP/1.0 answer needs no close
  // header since closing is that version's default.
  runCases({
      {"OPTIONS * answered by the server, small body dropped",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc" + kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n" + kOk},
      {"OPTIONS * with a body past 4096 bytes closes",
       "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x') +
           kGet,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"other methods with * get 400 and close", "GET * HTTP/1.1\r\nHost: a\r\n\r\n" + kGet,
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 400 for * has no Connection header", "GET * HTTP/1.0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
  });
}

// Builds an early refusal, which has neither Date nor Content-Length: its body runs until the
// connection closes. The two arguments are separate because the texts can differ, as in the 501
// case, whose body is not a copy of its status line.
std::string refusal(const std::string& statusLine, const std::string& body) {
  return "HTTP/1.1 " + statusLine +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

TEST(H1Server, Refusals) {
  const std::string missingHost = "400 Bad Request: missing required Host header";
  const std::string malformedHost = "400 Bad Request: malformed Host header";
  const std::string version = "505 HTTP Version Not Supported: unsupported protocol version";
  // HTTP/1.0 may leave Host out, but one that is sent must still be well formed, hence the 1.0 row
  // with a slash. In the last row the header value alone is kMaxHeadBytes long, so the request
  // line and field names push the head past the limit.
  std::vector<Case> cases = {
      {"missing Host", "GET / HTTP/1.1\r\n\r\n", refusal(missingHost, missingHost)},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       refusal(malformedHost, malformedHost)},
      {"malformed Host with a slash", "GET / HTTP/1.0\r\nHost: a/b\r\n\r\n",
       refusal(malformedHost, malformedHost)},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request")},
      {"HTTP/2.0 on HTTP/1", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", refusal(version, version)},
      {"unsupported transfer coding",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       refusal("501 Not Implemented", "Unsupported transfer encoding")},
      {"length beside chunked",
       "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request")},
      {"differing lengths",
       "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request")},
      {"broken request line", "GET /\r\n\r\n", refusal("400 Bad Request", "400 Bad Request")},
      {"bad target", "GET http://[::1/ HTTP/1.1\r\nHost: a\r\n\r\n",
       refusal("400 Bad Request", "400 Bad Request")},
      {"head past the limit",
       "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       refusal("431 Request Header Fields Too Large", "431 Request Header Fields Too Large")},
  };
  // Nothing after a refusal is served.
  for (auto& c : cases) c.input += kGet;
  runCases(cases);
}

TEST(H1Server, HostRules) {
  // CONNECT names its authority in the target and HTTP/1.0 predates the Host requirement, so both
  // are served where a plain HTTP/1.1 GET would be refused.
  runCases({
      {"CONNECT needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", kOk},
      {"HTTP/1.0 needs no Host", "GET / HTTP/1.0\r\n\r\n", kOk},
      {"IPv6 host with port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", kOk},
  });
}

TEST(H1Server, BigAnswerIsChunkedAndWhole) {
  ProbeHandler handler;
  Served run = serve("GET /big HTTP/1.1\r\nHost: a\r\n\r\n", 1 << 20, handler);
  std::string head = "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(run.output.substr(0, head.size()), head);
  // Chunk boundaries are the writer's own affair, so the body is decoded and not compared byte for
  // byte with a fixed framing.
  ChunkedDecoder decoder;
  std::string body;
  std::string_view rest = std::string_view(run.output).substr(head.size());
  while (!rest.empty()) {
    auto step = decoder.Feed(rest);
    ASSERT_NE(step.status, ChunkedDecoder::Status::kMalformed);
    body.append(step.data);
    // A step may use up part of the input, so the loop feeds the remainder again until nothing is
    // left. rest is a view into run.output, which must stay unchanged meanwhile.
    rest.remove_prefix(step.consumed);
  }
  // Shows that the final chunk arrived. The body comparison alone would also pass for an answer
  // that lost its terminator.
  EXPECT_TRUE(decoder.Done());
  EXPECT_EQ(body, std::string(40000, 'z'));
}

TEST(H1Server, WriterReportsALengthOverrun) {
  ProbeHandler handler;
  // The output is already covered by the framing cases. This run exists for the handler's own
  // state, which runCases throws away.
  serve("GET /length HTTP/1.1\r\nHost: a\r\n\r\n", 1 << 20, handler);
  EXPECT_EQ(handler.lastError, "wrote more than the declared Content-Length");
}

TEST(H1Server, ClientGoneCancelsTheRequest) {
  // The client ended the stream after its request: the handler sees it.
  runCases({
      {"client gone", "GET /cancel HTTP/1.1\r\nHost: a\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 9\r\n\r\ncancelled"},
  });
  // A pipelined request waiting means the client is still there, even when
  // it has ended its side of the stream.
  ProbeHandler handler;
  // With another request queued behind it the handler waits out its full 200 ms and says
  // "running", and the queued request is answered afterwards.
  EXPECT_EQ(serve("GET /cancel HTTP/1.1\r\nHost: a\r\n\r\n" + kGet, 1 << 20, handler).output,
            "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\n\r\nrunning" + kOk);
}

TEST(H1Server, FailedWritesEndTheConnectionCleanly) {
  // Mixes an interim 100, a small flushed answer, a large chunked one and a plain one, so that
  // failures fall in different kinds of write.
  const std::string script =
      "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
      "Content-Length: 2\r\n\r\nhi" +
      std::string("GET /flush HTTP/1.1\r\nHost: a\r\n\r\n") +
      "GET /big HTTP/1.1\r\nHost: a\r\n\r\n" + kGet;
  ProbeHandler handler;
  // The reference run takes the input in one piece while the failing runs use slices of five
  // bytes, so comparing them also relies on output that does not depend on slicing.
  const std::string whole = serve(script, 1 << 20, handler).output;
  int failAt = 1;
  for (;; ++failAt) {
    ProbeHandler h;
    std::string out = serve(script, 5, h, failAt).output;
    if (out == whole) break;  // fewer writes than failAt: nothing failed
    // Whatever was written before the failure is a prefix of the whole run,
    // and nothing is written after it.
    EXPECT_EQ(whole.substr(0, out.size()), out) << failAt;
  }
  // Guards against a loop that ends at once and proves nothing: the value is at least 6 only if
  // writes 1 to 5 were each made to fail and cut the output short.
  EXPECT_GT(failAt, 5);
}

// Served detached over a loopback socket, as a TLS gate serves: the watch
// of a request whose handler waits is a wait on the socket, and when the
// answer ends that wait serves on as the quiet connection's, then wakes it
// for the next request. The client here writes a step, reads its answers,
// and may end its side of the connection.
struct SocketRun {
  std::string output;
  // Set when the client's last read ended in end-of-stream or a reset. It stays false if the run
  // hits its time bound first.
  bool closedByServer = false;
};

struct Step {
  std::string send;
  // Zero sends the step and moves on without reading, which lets the client leave while the
  // request is still being handled.
  std::size_t answers;  // answers to read before the next step
};

SocketRun serveOverSocket(const std::vector<Step>& steps, bool leaveAfter, Timeouts timeouts,
                          ProbeHandler& handler) {
  using asio::ip::tcp;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ctx);
  // The blocking connect completes before accept is called, because the system finishes the
  // handshake from the listen queue. That lets one thread set up both ends.
  client.connect(acceptor.local_endpoint());
  ServeDetached(std::make_unique<io::TcpStream>(acceptor.accept()), handler, timeouts);
  SocketRun run;
  // The coroutine reaches its captures through this closure, so the closure has to be a named
  // local that lives until the context has run.
  auto drive = [&]() -> asio::awaitable<void> {
    ErrorCode ec;
    char part[4096];
    std::size_t answered = 0, wanted = 0;
    for (const Step& step : steps) {
      co_await asio::async_write(client, asio::buffer(step.send),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // The target adds up over the steps, because the count below covers all output so far and
      // not just this step's.
      wanted += step.answers;
      // Every answer here ends in "running", "cancelled" or "ok".
      while (answered < wanted && !ec) {
        std::size_t n = co_await client.async_read_some(
            asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
        run.output.append(part, n);
        // Counted afresh after each read, since a blank line may be split between two reads and
        // one read may bring several answers. The blank line ends a head, so an answer counts
        // before its body is complete; later reads pick up what remains.
        answered = 0;
        for (std::size_t at = 0; (at = run.output.find("\r\n\r\n", at)) != std::string::npos;
             at += 4)
          ++answered;
      }
    }
    // Ends the sending side only: the server sees the end of the stream while the client can still
    // read the answer in progress.
    if (leaveAfter) client.shutdown(tcp::socket::shutdown_send, ec);
    // Until the server ends the connection (or the run's bound).
    for (ec.clear(); !ec;) {
      std::size_t n = co_await client.async_read_some(
          asio::buffer(part), asio::redirect_error(asio::use_awaitable, ec));
      run.output.append(part, n);
    }
    // Other errors, such as a failed write's aftermath, do not count as the server closing.
    run.closedByServer = ec == asio::error::eof || ec == asio::error::connection_reset;
  };
  asio::co_spawn(ctx, drive(), asio::detached);
  // Returns early when both sides are done. If the server never ends the connection, five seconds
  // stop the run and the test fails without hanging.
  ctx.run_for(std::chrono::seconds(5));
  run.output = normalise(run.output);
  return run;
}

const std::string kWaitGet = "GET /cancel HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kRunning = "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 7\r\n\r\nrunning";

TEST(H1Server, DetachedWaitsServeKeptAliveRequestsAndSeeTheClientGo) {
  for (Timeouts timeouts :
       {Timeouts{}, Timeouts{std::chrono::seconds(5), std::chrono::seconds(5)}}) {
    SCOPED_TRACE(timeouts.idle.count());
    // Waiting requests one after the other, a pipelined pair (the second
    // one waiting is no departure), a quick one, then a waiting request the
    // client leaves: only that one is cancelled.
    ProbeHandler handler;
    // The five full waits of 200 ms take about one second, well inside the five-second bound. The
    // last step expects no answer, so the client ends its side during that handler's wait.
    SocketRun run = serveOverSocket({{kWaitGet, 1},
                                     {kWaitGet, 1},
                                     {kWaitGet + kWaitGet, 2},
                                     {kGet, 1},
                                     {kWaitGet, 1},
                                     {kWaitGet, 0}},
                                    true, timeouts, handler);
    // A client that only ends its side still reads the last answer.
    EXPECT_EQ(run.output, kRunning + kRunning + kRunning + kRunning + kOk + kRunning +
                              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 9\r\n\r\ncancelled");
    // One handler serves the whole connection, so a count of 1 also shows that none of the earlier
    // waits was mistaken for a departure.
    EXPECT_EQ(handler.cancelled, 1);
    EXPECT_TRUE(run.closedByServer);
  }
}

TEST(H1Server, DetachedQuietWaitKeepsTheIdleTimeOut) {
  // After a waiting request the quiet wait is the watch's: the idle
  // time-out still closes the connection.
  ProbeHandler handler;
  auto started = std::chrono::steady_clock::now();
  // The handler waits 200 ms, longer than the 100 ms time-out, and must still answer "running":
  // the quiet time does not count while a request is being served. The client never leaves, so the
  // close has to come from the server.
  SocketRun run = serveOverSocket(
      {{kWaitGet, 1}}, false,
      Timeouts{std::chrono::milliseconds(0), std::chrono::milliseconds(100)}, handler);
  EXPECT_EQ(run.output, kRunning);
  EXPECT_TRUE(run.closedByServer);
  // Three seconds lie below the five-second bound of the run, so a close that never came cannot
  // pass for a timely one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(handler.cancelled, 0);
}

}  // namespace
}  // namespace platform::http1
