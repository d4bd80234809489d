// Drives ServeSession in memory: an in-memory stream on one side, nghttp2's
// own client session (or raw frames) on the other, one io_context polled
// until both sides are quiet.
#include "platform/http2/h2_session.hpp"
#include "platform/http2/session_memory.hpp"
#include "tests/unit/memory_stream.hpp"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <functional>
#include <list>
#include <map>

namespace {

namespace asio = boost::asio;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::io::ErrorCode;
using platform::task::Task;
using Fields = std::vector<std::pair<std::string, std::string>>;

// These 24 bytes open a client's side of an HTTP/2 connection. nghttp2's client session writes
// them itself, so just the raw-frame tests prepend them.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A one-shot flag a coroutine can wait on.
class Gate {
 public:
  // The timer is set to the end of time, so a wait on it ends when Open cancels it and not by
  // expiry.
  explicit Gate(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}
  Task<void> Wait() {
    // The flag is checked before the first wait, so a late Wait returns at once, and again after
    // each wake-up. The cancellation arrives as an error, which is expected and dropped.
    while (!open_) {
      ErrorCode ignored;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  void Open() {
    // Set before the cancel, so that each woken waiter finds the gate open. One call frees all the
    // waiters, such as the hundred handlers of the slot tests.
    open_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// Both directions of the connection, as bytes in flight: the client keeps
// its end open until it says otherwise.
struct Wire : platform::memtest::Wire {
  // holdAtEnd makes empty input mean that more may come; tests clear it to end the connection.
  // remote is what handlers see as remoteAddr.
  Wire() {
    holdAtEnd = true;
    remote = "192.0.2.7:40000";
  }
};

// Tests go on reading and filling wire while the stream uses it, so it must outlive the stream.
std::unique_ptr<platform::io::Stream> memoryStream(asio::io_context& io, Wire& wire) {
  return std::make_unique<platform::memtest::MemoryStream>(io.get_executor(), wire);
}

// Counts calls before running fn, so handlers still waiting are included; an empty fn leaves the
// request without a write. fn holds the captures its coroutines use, so it must not be replaced
// while one of them is suspended.
class FnHandler final : public platform::http::Handler {
 public:
  std::function<Task<void>(ResponseWriter&, Request&)> fn;
  int calls = 0;
  Task<void> Serve(ResponseWriter& w, Request& r) override {
    ++calls;
    if (fn) co_await fn(w, r);
  }
};

// What the client saw on one stream.
struct Reply {
  // One entry per 1xx block; head is the final answer's block and trailers a block without
  // :status.
  std::vector<Fields> informational;
  Fields head;
  std::string body;
  Fields trailers;
  bool closed = false;
  std::uint32_t resetCode = 0;
  // Gives the first match, and an empty string both for an absent field and for an empty one.
  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : head)
      if (n == name) return v;
    return "";
  }
  // 0 means that no final head has come.
  int Status() const { return head.empty() ? 0 : std::atoi(Get(":status").c_str()); }
};

// An nghttp2 client session with its HTTP checks on, so that it also judges
// what the server sends.
class Client {
 public:
  // nghttp2 gets this as the user data of its callbacks, so a Client must not be moved. block_
  // gathers one header block at a time, which is enough because HTTP/2 forbids other frames inside
  // a header block: it is cleared at the start, filled field by field and filed by frame() when
  // complete.
  explicit Client(Wire& wire, std::vector<nghttp2_settings_entry> settings = {}) : wire_(wire) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, void* self) {
          static_cast<Client*>(self)->block_.clear();
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cb, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* n, size_t nl,
               const uint8_t* v, size_t vl, uint8_t, void* self) {
          static_cast<Client*>(self)->block_.emplace_back(std::string((const char*)n, nl),
                                                          std::string((const char*)v, vl));
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cb, [](nghttp2_session*, const nghttp2_frame* f, void* self) {
          static_cast<Client*>(self)->frame(f);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t n, void* self) {
          static_cast<Client*>(self)->replies[id].body.append((const char*)d, n);
          return 0;
        });
    // A stream that ended normally closes with code 0, which is also NO_ERROR; closed tells it
    // from a stream still open.
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cb, [](nghttp2_session*, int32_t id, uint32_t code, void* self) {
          auto& r = static_cast<Client*>(self)->replies[id];
          r.closed = true;
          r.resetCode = code;
          return 0;
        });
    nghttp2_session_client_new(&s_, cb, this);
    // The session keeps its own copy of the callbacks, so the set can go at once.
    nghttp2_session_callbacks_del(cb);
    // SETTINGS has to be the client's first frame, so it is queued before a request can be.
    nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  }
  ~Client() { nghttp2_session_del(s_); }

  // keepNames: names go out as given (nghttp2 would lower-case them); the
  // fields must then outlive the next Send.
  int32_t Request(const Fields& fields, const std::string* body = nullptr,
                  const Fields& trailers = {}, bool keepNames = false) {
    // The entries point into fields. nghttp2 copies names and values when the request is
    // submitted, apart from names under the no-copy flag.
    std::vector<nghttp2_nv> nv;
    const uint8_t flags = keepNames ? NGHTTP2_NV_FLAG_NO_COPY_NAME : NGHTTP2_NV_FLAG_NONE;
    for (const auto& [n, v] : fields)
      nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), flags});
    nghttp2_data_provider prd{};
    if (body) {
      // nghttp2 holds a pointer to this entry until the upload is done; a std::list keeps it in
      // place when more uploads join. Body and trailers are copied, so the caller's may go.
      uploads_.push_back({*body, 0, trailers, s_});
      prd.source.ptr = &uploads_.back();
      prd.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len,
                             uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
        auto* up = static_cast<Upload*>(src->ptr);
        size_t n = std::min(len, up->data.size() - up->offset);
        std::copy_n(up->data.data() + up->offset, n, buf);
        up->offset += n;
        // EOF is raised together with the last bytes, so no further call is needed to end the
        // body.
        if (up->offset == up->data.size()) {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          // The trailers' HEADERS frame must end the stream in place of the last DATA, so
          // NO_END_STREAM goes with EOF. Without a body this callback does not run, and trailers
          // given to Request are not sent.
          if (!up->trailers.empty()) {
            std::vector<nghttp2_nv> tv;
            for (const auto& [tn, tv2] : up->trailers)
              tv.push_back({(uint8_t*)tn.data(), (uint8_t*)tv2.data(), tn.size(), tv2.size(), 0});
            nghttp2_submit_trailer(up->session, id, tv.data(), tv.size());
            *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          }
        }
        return static_cast<ssize_t>(n);
      };
    }
    // Queues the request and returns its stream id, 1 for the first and then 3, 5 and so on;
    // nothing reaches the wire before Send.
    return nghttp2_submit_request(s_, nullptr, nv.data(), nv.size(), body ? &prd : nullptr,
                                  nullptr);
  }

  void Reset(int32_t id, uint32_t code = NGHTTP2_CANCEL) {
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, code);
  }

  // Moves the client's frames to the wire; true when any moved.
  bool Send() {
    bool moved = false;
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(s_, &data);
      // Both 0, nothing left to send, and an error stop the loop. The bytes belong to nghttp2
      // until the next call, so they are copied to the wire.
      if (n <= 0) break;
      wire_.input.append((const char*)data, n);
      sent += n;
      moved = true;
    }
    // One notice after the whole batch, so the server may find several frames in a single read.
    if (moved) wire_.Changed();
    return moved;
  }
  // Takes what the server wrote; true when any arrived.
  bool Receive() {
    if (wire_.output.empty()) return false;
    std::string in = std::move(wire_.output);
    // The moved-from string may hold anything, so it is cleared before the server writes to it
    // again.
    wire_.output.clear();
    wire_.Changed();
    ssize_t rv = nghttp2_session_mem_recv(s_, (const uint8_t*)in.data(), in.size());
    if (rv < 0) failed = true;
    return true;
  }

  // Looking up a stream that has had no answer creates an empty Reply, with Status() 0 and closed
  // false. References stay valid while other streams are added.
  std::map<int32_t, Reply> replies;
  std::size_t sent = 0;
  bool goaway = false;
  std::uint32_t goawayCode = 0;
  bool failed = false;

 private:
  struct Upload {
    std::string data;
    size_t offset;
    Fields trailers;
    nghttp2_session* session;
  };
  void frame(const nghttp2_frame* f) {
    if (f->hd.type == NGHTTP2_GOAWAY) {
      goaway = true;
      goawayCode = f->goaway.error_code;
    }
    // nghttp2 reports HEADERS once the block is complete, CONTINUATION frames included, so block_
    // is whole here.
    if (f->hd.type != NGHTTP2_HEADERS) return;
    auto& r = replies[f->hd.stream_id];
    auto status = std::find_if(block_.begin(), block_.end(),
                               [](const auto& p) { return p.first == ":status"; });
    // Sorted by what the block holds: no :status means trailers, a status starting with 1 an
    // interim answer, anything else the final head.
    if (status == block_.end()) {
      r.trailers = block_;
    } else if (status->second[0] == '1') {
      r.informational.push_back(block_);
    } else {
      r.head = block_;
    }
  }

  Wire& wire_;
  nghttp2_session* s_ = nullptr;
  Fields block_;
  std::list<Upload> uploads_;
};

Fields get(std::string path, Fields extra = {}, std::string method = "GET") {
  Fields f = {{":method", method},
              {":scheme", "https"},
              {":authority", "localhost:8443"},
              {":path", std::move(path)}};
  f.insert(f.end(), extra.begin(), extra.end());
  return f;
}

// The letters repeat every 26 bytes but slip by one every 251, so lost or swapped chunks show.
// Moved by a 16384-byte frame, every byte would differ: 7 * 16384 leaves 2 modulo 26, and the slip
// adds 13 or 14.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Nine bytes of header in network order: 24-bit length, type, flags, 32-bit stream id; a PING with
// its 8 bytes comes to 17. Nothing is checked, so tests can build frames that a proper client
// would refuse to send.
std::string frameBytes(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  f += static_cast<char>(payload.size() >> 16);
  f += static_cast<char>(payload.size() >> 8);
  f += static_cast<char>(payload.size());
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>(stream >> 24);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

class H2Session : public ::testing::Test {
 protected:
  // Only queues the session; it first runs in Pump. ended_ tells that ServeSession came to its
  // end, threw_ that it did so by an exception.
  void StartServer(platform::http2::Limits limits = {}) {
    asio::co_spawn(io_, platform::http2::ServeSession(memoryStream(io_, wire_), handler_, limits),
                   [this](std::exception_ptr e) {
                     ended_ = true;
                     threw_ = e != nullptr;
                   });
  }

  // Runs both sides until neither has anything to do.
  void Pump(Client* client) {
    // The round count keeps a session that talks for ever from hanging the test.
    for (int round = 0; round < 100000; ++round) {
      // poll leaves the context stopped once it runs out of work, and a stopped context runs
      // nothing.
      io_.restart();
      std::size_t ran = io_.poll();
      bool moved = false;
      // With no client, what the server writes stays in wire_.output for the test to take.
      if (client) {
        moved |= client->Send();
        moved |= client->Receive();
      }
      // Both sides must be still: bytes moved in this round may give the server work in the next.
      if (!ran && !moved) return;
    }
    FAIL() << "session never went quiet";
  }

  asio::io_context io_;
  Wire wire_;
  FnHandler handler_;
  bool ended_ = false;
  bool threw_ = false;
};

TEST_F(H2Session, GetDeliversTheRequestAndFramesTheAnswer) {
  Request seen;
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    // The HEAD request runs the same handler and must not overwrite what the GET left. The fields
    // are copied because the checks run after the handler has returned.
    if (r.method == "GET") {
      seen.method = r.method;
      seen.target = r.target;
      seen.url = r.url;
      seen.protoMajor = r.protoMajor;
      seen.host = r.host;
      seen.header = r.header;
      seen.contentLength = r.contentLength;
      seen.body = r.body;
      seen.remoteAddr = r.remoteAddr;
    }
    w.HeaderMap().Set("Content-Type", "text/plain");
    w.HeaderMap().Set("Connection", "close");  // never valid on HTTP/2
    ErrorCode ec;
    co_await w.Write(std::string_view("hello"), ec);
  };
  StartServer();
  Client client(wire_);
  int32_t id =
      client.Request(get("/a/b?x=1", {{"user-agent", "t"}, {"cookie", "a=1"}, {"cookie", "b=2"}}));
  int32_t head = client.Request(get("/", {}, "HEAD"));
  Pump(&client);

  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a/b?x=1");
  EXPECT_EQ(seen.url.path, "/a/b");
  EXPECT_EQ(seen.url.rawQuery, "x=1");
  EXPECT_EQ(seen.protoMajor, 2);
  EXPECT_EQ(seen.host, "localhost:8443");
  EXPECT_EQ(seen.contentLength, 0);
  // No body follows the HEADERS, so there is a known length of 0 and no reader at all.
  EXPECT_EQ(seen.body, nullptr);
  EXPECT_EQ(seen.remoteAddr, "192.0.2.7:40000");
  // The authority shows up in r.host and is not repeated in the field map.
  EXPECT_FALSE(seen.header.Has("host"));
  ASSERT_NE(seen.header.Get("cookie"), nullptr);
  EXPECT_EQ(*seen.header.Get("cookie"), "a=1; b=2");
  EXPECT_EQ(seen.header.Values("cookie").size(), 1u);

  const Reply& r = client.replies[id];
  EXPECT_FALSE(client.failed);
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.body, "hello");
  // The handler set no length: the short answer must be held until the handler returns, so that
  // the server can count its 5 bytes.
  EXPECT_EQ(r.Get("content-length"), "5");
  EXPECT_EQ(r.Get("content-type"), "text/plain");
  EXPECT_FALSE(r.Get("date").empty());
  EXPECT_EQ(r.Get("connection"), "");
  EXPECT_EQ(r.resetCode, 0u);

  // HEAD: the same head, no body.
  const Reply& h = client.replies[head];
  EXPECT_EQ(h.Status(), 200);
  EXPECT_EQ(h.Get("content-length"), "5");
  EXPECT_EQ(h.body, "");
  EXPECT_TRUE(h.closed);

  // Quiet again: the stream was told so.
  EXPECT_GT(wire_.idleCalls, 0);
  EXPECT_FALSE(ended_);
}

TEST_F(H2Session, HostComesFromTheHostFieldWithoutAuthority) {
  std::string host;
  handler_.fn = [&](ResponseWriter&, Request& r) -> Task<void> {
    host = r.host;
    co_return;
  };
  StartServer();
  Client client(wire_);
  // Spelled out by hand because get() always adds :authority.
  client.Request({{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"host", "h.example"}});
  Pump(&client);
  EXPECT_EQ(host, "h.example");
}

TEST_F(H2Session, BodiesLargerThanTheWindowsFlowBothWays) {
  // The client's window is small, the upload is far larger than the
  // server's stream window: both sides must open windows as bytes move.
  constexpr std::size_t kSize = 300 * 1024;
  const std::string upload = pattern(kSize);
  // Taken when Write returns, and compared at the end with what may still be on its way: 65536 +
  // 16384 + 16384 = 98304 bytes, so at least 208896 of the 307200 must have arrived.
  std::size_t clientHadWhenWriteReturned = 0;
  // The handler is set up before the client exists; it runs in Pump, by which time pointer and id
  // are set.
  Client* clientPtr = nullptr;
  int32_t id = 0;
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    std::string got;
    char buf[10000];
    ErrorCode ec;
    for (;;) {
      std::size_t n = co_await r.body->Read(buf, ec);
      // 0 ends the loop at the end of the body and on an error alike; ec tells them apart
      // afterwards.
      if (n == 0) break;
      got.append(buf, n);
    }
    EXPECT_FALSE(ec);
    EXPECT_EQ(r.contentLength, static_cast<std::int64_t>(kSize));
    // Trailers follow the body, so they are looked at after Read has come to its end.
    EXPECT_EQ(r.trailer.Values("x-checksum").size(), 1u);
    co_await w.Write(std::string_view(got), ec);
    EXPECT_FALSE(ec);
    clientHadWhenWriteReturned = clientPtr->replies[id].body.size();
  };
  StartServer();
  Client client(wire_, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16384}});
  clientPtr = &client;
  id = client.Request(get("/up", {{"content-length", std::to_string(kSize)}}, "POST"), &upload,
                      {{"x-checksum", "1"}});
  Pump(&client);

  const Reply& r = client.replies[id];
  EXPECT_EQ(r.Status(), 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 300 KB of text.
  EXPECT_TRUE(r.body == upload) << "echoed " << r.body.size() << " bytes";
  EXPECT_EQ(r.resetCode, 0u);
  // Write waited for the client: no more than the stream's queue, the
  // client's window and a frame can have been ahead of the client.
  EXPECT_GE(clientHadWhenWriteReturned + 64 * 1024 + 16384 + 16384, kSize);
}

TEST_F(H2Session, LargeWritesFromAReusedBufferArriveIntact) {
  // Large writes are framed from the handler's own buffer: a write must be
  // done with it before it returns, so a copy loop that refills and then
  // scribbles over one buffer still sends every chunk as it was.
  constexpr std::size_t kChunk = 32 * 1024;
  constexpr std::size_t kChunks = 12;
  const std::string whole = pattern(kChunk * kChunks);
  handler_.fn = [&](ResponseWriter& w, Request&) -> Task<void> {
    std::vector<char> buf(kChunk);
    ErrorCode ec;
    // The head goes first, so that every chunk finds the answer queue empty
    // and is framed from buf, across the client's small window.
    co_await w.Flush(ec);
    for (std::size_t i = 0; i < kChunks && !ec; ++i) {
      std::memcpy(buf.data(), whole.data() + i * kChunk, kChunk);
      // Each 32 KB chunk is twice the client's 16384-byte window, so a write has to stop partway
      // and wait for a WINDOW_UPDATE while it still needs buf.
      co_await w.Write(std::span<const char>(buf), ec);
      // A byte still to be framed from buf would now go out as x and spoil the comparison.
      std::memset(buf.data(), 'x', kChunk);
    }
    EXPECT_FALSE(ec);
  };
  StartServer();
  Client client(wire_, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16384}});
  int32_t id = client.Request(get("/big"));
  Pump(&client);
  const Reply& r = client.replies[id];
  EXPECT_EQ(r.Status(), 200);
  EXPECT_TRUE(r.body == whole) << "got " << r.body.size() << " bytes";
  EXPECT_EQ(r.resetCode, 0u);
}

TEST_F(H2Session, SlowReaderHoldsOnlyItsOwnStream) {
  Gate gate(io_);
  int fastDone = 0;
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    // Waiting before the first Read leaves the whole slow upload unread.
    if (r.target == "/slow") co_await gate.Wait();
    std::size_t total = 0;
    char buf[4096];
    ErrorCode ec;
    while (std::size_t n = co_await r.body->Read(buf, ec)) total += n;
    if (r.target == "/fast") ++fastDone;
    co_await w.Write(std::string_view(std::to_string(total)), ec);
  };
  // The connection window is the protocol's default: if the slow stream's
  // unread bytes counted against it, the second upload could not pass.
  platform::http2::Limits limits;
  limits.connectionWindow = 65535;
  StartServer(limits);
  Client client(wire_);
  // Exactly the connection window: if held until read, it would leave the second upload no credit
  // at all.
  const std::string slowBody = pattern(65535);
  // Over three connection windows, so credit has to come back while the slow stream is still
  // unread.
  const std::string fastBody = pattern(200 * 1024);
  int32_t slow = client.Request(get("/slow", {}, "POST"), &slowBody);
  // The slow upload has fully arrived before the fast one starts, so the two do not share the
  // window by luck.
  Pump(&client);
  int32_t fast = client.Request(get("/fast", {}, "POST"), &fastBody);
  Pump(&client);

  EXPECT_EQ(fastDone, 1);
  EXPECT_EQ(client.replies[fast].body, std::to_string(fastBody.size()));
  EXPECT_FALSE(client.replies[slow].closed);

  gate.Open();
  Pump(&client);
  EXPECT_EQ(client.replies[slow].body, std::to_string(slowBody.size()));
}

TEST_F(H2Session, AnswerBeforeTheBodyStopsTheUpload) {
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    ErrorCode ec;
    if (r.target == "/early") {
      // Answers without a Read and returns, with much of the upload still to come.
      co_await w.Write(std::string_view("early"), ec);
      co_return;
    }
    std::size_t total = 0;
    char buf[8192];
    while (std::size_t n = co_await r.body->Read(buf, ec)) total += n;
    co_await w.Write(std::string_view(std::to_string(total)), ec);
  };
  platform::http2::Limits limits;
  limits.connectionWindow = 65535;
  StartServer(limits);
  Client client(wire_);
  // Four whole uploads would be 1228800 bytes; the test allows 614400, room for the full one and
  // the parts of the early ones sent before they were stopped.
  const std::string body = pattern(300 * 1024);
  // Three unread uploads would take the connection's whole window if the
  // bytes dropped for them were not given back.
  std::vector<int32_t> early;
  for (int i = 0; i < 3; ++i) {
    early.push_back(client.Request(get("/early", {}, "POST"), &body));
    // Each early upload is over before the next begins, so their dropped bytes add up one after
    // the other.
    Pump(&client);
  }
  int32_t full = client.Request(get("/full", {}, "POST"), &body);
  Pump(&client);
  for (int32_t id : early) {
    EXPECT_EQ(client.replies[id].body, "early");
    EXPECT_TRUE(client.replies[id].closed);
    // Closed with NO_ERROR: the answer was complete, and the client was told just to stop sending.
    EXPECT_EQ(client.replies[id].resetCode, 0u);
  }
  EXPECT_EQ(client.replies[full].body, std::to_string(body.size()));
  // The early answers told the client to stop sending (RST_STREAM
  // NO_ERROR): only the full upload went whole.
  EXPECT_LT(client.sent, body.size() * 2);
}

TEST_F(H2Session, InformationalThenFinalWithTrailers) {
  handler_.fn = [&](ResponseWriter& w, Request&) -> Task<void> {
    ErrorCode ec;
    w.HeaderMap().Set("Link", "</s.css>; rel=preload");
    // An interim answer takes the fields set so far and leaves the final one to come.
    co_await w.WriteHeader(103, ec);
    // Without this Link would go out again with the 200; the test checks that it does not.
    w.HeaderMap().clear();
    w.HeaderMap().Set("Trailer", "X-Sum");
    co_await w.WriteHeader(200, ec);
    co_await w.Write(std::string_view("body"), ec);
    // Trailers go out after the body, so they can still be set once it is written. The second was
    // not declared in Trailer and is sent too.
    w.TrailerMap().Set("X-Sum", "42");
    w.TrailerMap().Set("X-Undeclared", "yes");
  };
  StartServer();
  Client client(wire_);
  int32_t id = client.Request(get("/"));
  Pump(&client);

  const Reply& r = client.replies[id];
  ASSERT_EQ(r.informational.size(), 1u);
  EXPECT_EQ(r.informational[0], (Fields{{":status", "103"}, {"link", "</s.css>; rel=preload"}}));
  EXPECT_EQ(r.Status(), 200);
  EXPECT_EQ(r.Get("link"), "");
  EXPECT_EQ(r.Get("trailer"), "X-Sum");
  EXPECT_EQ(r.body, "body");
  EXPECT_EQ(r.trailers, (Fields{{"x-sum", "42"}, {"x-undeclared", "yes"}}));
  EXPECT_EQ(r.resetCode, 0u);
  EXPECT_FALSE(client.failed);
}

TEST_F(H2Session, AbortResetsTheStreamWithInternalError) {
  handler_.fn = [&](ResponseWriter& w, Request&) -> Task<void> {
    ErrorCode ec;
    co_await w.Write(std::string_view("partial"), ec);
    // Puts head and partial body on the wire, so the abort has to reset a stream whose answer has
    // begun.
    co_await w.Flush(ec);
    w.Abort();
    co_await w.Write(std::string_view("more"), ec);
    EXPECT_TRUE(ec);
  };
  StartServer();
  Client client(wire_);
  int32_t id = client.Request(get("/"));
  // Runs the same handler and is aborted as well; that it closes shows the connection still served
  // it.
  int32_t next = client.Request(get("/"));
  Pump(&client);
  EXPECT_TRUE(client.replies[id].closed);
  EXPECT_EQ(client.replies[id].resetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // Only that stream: the connection lives on.
  EXPECT_TRUE(client.replies[next].closed);
  EXPECT_FALSE(client.goaway);
  EXPECT_FALSE(ended_);
}

TEST_F(H2Session, ClientResetCancelsTheRequest) {
  Gate never(io_);
  bool cancelled = false;
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    // The callback opens the gate, so the handler can finish only if the cancel reaches it. watch
    // holds the returned registration until the handler ends.
    auto watch = r.cancel->OnCancel([&] {
      cancelled = true;
      never.Open();
    });
    co_await never.Wait();
    ErrorCode ec;
    // The stream is gone, so the write has to report an error and not wait for a client that will
    // not read.
    co_await w.Write(std::string_view("late"), ec);
    EXPECT_TRUE(ec);
  };
  StartServer();
  Client client(wire_);
  int32_t id = client.Request(get("/"));
  Pump(&client);
  // Nothing but the reset below may cancel; a handler that merely waits is left alone.
  EXPECT_FALSE(cancelled);
  client.Reset(id);
  Pump(&client);
  EXPECT_TRUE(cancelled);
}

TEST_F(H2Session, ConnectionEndCancelsRunningHandlers) {
  Gate never(io_);
  bool cancelled = false;
  handler_.fn = [&](ResponseWriter&, Request& r) -> Task<void> {
    auto watch = r.cancel->OnCancel([&] {
      cancelled = true;
      never.Open();
    });
    co_await never.Wait();
  };
  StartServer();
  Client client(wire_);
  client.Request(get("/"));
  Pump(&client);
  // With holdAtEnd off, the server's read meets the end of input; Changed wakes the read that is
  // already waiting.
  wire_.holdAtEnd = false;
  wire_.Changed();
  Pump(&client);
  EXPECT_TRUE(ended_);
  // Losing the connection is an ordinary end for the session, not an exception.
  EXPECT_FALSE(threw_);
  EXPECT_TRUE(cancelled);
}

TEST_F(H2Session, StreamsBeyondTheAdvertisedLimitAreRefused) {
  Gate release(io_);
  int running = 0;
  int most = 0;
  handler_.fn = [&](ResponseWriter&, Request&) -> Task<void> {
    // Keeps the highest number seen at once, which still stands after the handlers have left.
    most = std::max(most, ++running);
    co_await release.Wait();
    --running;
  };
  StartServer();
  // Raw frames: nghttp2's client would hold the extra streams back itself.
  // Each HEADERS is "GET https /" from the HPACK static table.
  wire_.input = std::string(kPreface) + frameBytes(NGHTTP2_SETTINGS, 0, 0, "");
  // Odd ids 1 to 299 make 150 requests: 100 get a handler and the other 50 must be refused.
  for (uint32_t id = 1; id < 300; id += 2)
    wire_.input += frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM,
                              id, std::string("\x82\x87\x84", 3));
  Pump(nullptr);
  EXPECT_EQ(most, 100);
  int refused = 0;
  // Walks the raw frames: 9 bytes of header, then len bytes of payload. RST_STREAM is matched with
  // code 7, REFUSED_STREAM, which tells a client that it may retry.
  for (std::string_view out = wire_.output; out.size() >= 9;) {
    // The casts stop a char above 0x7f from spreading its sign into the length.
    std::size_t len = (uint8_t(out[0]) << 16) | (uint8_t(out[1]) << 8) | uint8_t(out[2]);
    if (out[3] == NGHTTP2_RST_STREAM && out.substr(9, 4) == std::string_view("\0\0\0\7", 4))
      ++refused;
    out.remove_prefix(9 + len);
  }
  EXPECT_EQ(refused, 50);
  EXPECT_FALSE(ended_);
  release.Open();
  Pump(nullptr);
  EXPECT_EQ(running, 0);
}

TEST_F(H2Session, HandlersOfResetStreamsHoldTheirSlots) {
  // Handlers that outlive their reset streams still count: new requests
  // wait for a slot instead of piling up running handlers.
  Gate release(io_);
  int running = 0;
  handler_.fn = [&](ResponseWriter&, Request&) -> Task<void> {
    ++running;
    co_await release.Wait();
    --running;
  };
  StartServer();
  Client client(wire_);
  std::vector<int32_t> first;
  first.reserve(100);
  for (int i = 0; i < 100; ++i) first.push_back(client.Request(get("/")));
  Pump(&client);
  for (int32_t id : first) client.Reset(id);
  Pump(&client);
  std::vector<int32_t> later;
  later.reserve(10);
  // On the client's side the reset streams are closed, so it is free to open ten more.
  for (int i = 0; i < 10; ++i) later.push_back(client.Request(get("/")));
  Pump(&client);
  // The ten have arrived, yet no handler has started for them.
  EXPECT_EQ(handler_.calls, 100);
  EXPECT_EQ(running, 100);

  release.Open();
  Pump(&client);
  EXPECT_EQ(handler_.calls, 110);
  for (int32_t id : later) EXPECT_EQ(client.replies[id].Status(), 200);
}

TEST_F(H2Session, ConnectionSpecificFieldsAreRefusedWith400) {
  const std::string notValid = " is not valid in HTTP/2\n";
  const std::string teOnly = "request header \"TE\" may only be \"trailers\" in HTTP/2\n";
  struct Case {
    Fields extra;
    std::string body;  // empty: the handler answers
  };
  // TE is matched to the letter: "Trailers", a list and a repeated field are refused, while an
  // empty value reaches the handler.
  const Case cases[] = {
      {{{"connection", "keep-alive"}}, "request header \"Connection\"" + notValid},
      {{{"keep-alive", "300"}}, "request header \"Keep-Alive\"" + notValid},
      {{{"proxy-connection", "close"}}, "request header \"Proxy-Connection\"" + notValid},
      {{{"transfer-encoding", "chunked"}}, "request header \"Transfer-Encoding\"" + notValid},
      {{{"upgrade", "websocket"}}, "request header \"Upgrade\"" + notValid},
      // The first of the five in their fixed order, whatever the arrival order.
      {{{"upgrade", "h2c"}, {"connection", "upgrade"}}, "request header \"Connection\"" + notValid},
      {{{"te", "gzip"}}, teOnly},
      {{{"te", "trailers, deflate"}}, teOnly},
      {{{"te", "trailers"}, {"te", "trailers"}}, teOnly},
      {{{"te", "Trailers"}}, teOnly},
      {{{"te", "trailers"}}, ""},
      {{{"te", ""}}, ""},
  };
  handler_.fn = [&](ResponseWriter& w, Request&) -> Task<void> {
    ErrorCode ec;
    co_await w.Write(std::string_view("handled"), ec);
  };
  StartServer();
  // One session serves every case, so a refusal that harmed the connection would fail the cases
  // after it.
  Client client(wire_);
  for (const auto& c : cases) {
    const int before = handler_.calls;
    int32_t id = client.Request(get("/", c.extra));
    Pump(&client);
    const Reply& r = client.replies[id];
    std::string label = c.extra[0].first + ": " + c.extra[0].second;
    if (c.body.empty()) {
      EXPECT_EQ(r.Status(), 200) << label;
      EXPECT_EQ(handler_.calls, before + 1) << label;
      continue;
    }
    EXPECT_EQ(handler_.calls, before) << label;
    EXPECT_EQ(r.Status(), 400) << label;
    EXPECT_EQ(r.body, c.body) << label;
    EXPECT_EQ(r.Get("content-type"), "text/plain; charset=utf-8") << label;
    EXPECT_EQ(r.Get("x-content-type-options"), "nosniff") << label;
    EXPECT_EQ(r.Get("content-length"), std::to_string(c.body.size())) << label;
  }
}

// The asterisk asks about the server as a whole, so the request is answered without a handler: a
// plain 200 with no body.
TEST_F(H2Session, OptionsAsteriskIsAnsweredByTheServer) {
  StartServer();
  Client client(wire_);
  int32_t id = client.Request(get("*", {}, "OPTIONS"));
  Pump(&client);
  EXPECT_EQ(handler_.calls, 0);
  EXPECT_EQ(client.replies[id].Status(), 200);
  EXPECT_EQ(client.replies[id].Get("content-length"), "0");
  EXPECT_EQ(client.replies[id].body, "");
}

TEST_F(H2Session, MalformedRequestsAreResetWithProtocolError) {
  struct Case {
    const char* what;
    Fields fields;
    std::string body;  // sent as DATA when not empty
    Fields trailers;
  };
  // Lengths are wrong in three ways: 10 declared and 3 sent, 2 declared and 3 sent, 3 declared and
  // none. The trailer case needs a body, as Request sends trailers from the upload.
  const Case cases[] = {
      {"no :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}}, "", {}},
      {"upper-case name", get("/", {{"X-Big", "1"}}), "", {}},
      {"pseudo after regular",
       {{":method", "GET"}, {":scheme", "https"}, {"a", "1"}, {":path", "/"}},
       "",
       {}},
      {"short body", get("/", {{"content-length", "10"}}, "POST"), "abc", {}},
      {"long body", get("/", {{"content-length", "2"}}, "POST"), "abc", {}},
      {"declared body, none sent", get("/", {{"content-length", "3"}}, "POST"), "", {}},
      {"pseudo in trailers", get("/", {}, "POST"), "abc", {{":path", "/x"}}},
      {"bad target", get("/%zz"), "", {}},
  };
  StartServer();
  Client client(wire_);
  for (const auto& c : cases) {
    // keepNames lets X-Big out in upper case; the names live in cases, which outlasts the Send in
    // Pump. With no body the pointer is null and HEADERS itself ends the stream.
    int32_t id = client.Request(c.fields, c.body.empty() ? nullptr : &c.body, c.trailers, true);
    Pump(&client);
    EXPECT_TRUE(client.replies[id].closed) << c.what;
    EXPECT_EQ(client.replies[id].resetCode, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR))
        << c.what;
  }
  // Each cost only its stream.
  EXPECT_FALSE(client.goaway);
  EXPECT_FALSE(ended_);
}

TEST_F(H2Session, FloodsEndTheConnection) {
  struct Case {
    const char* what;
    // The first two cases leave replies unread, so the server's ACKs pile up; in the others the
    // client reads, and the frames themselves have to be judged as too much.
    bool clientReads;
    std::function<std::string()> frames;
  };
  const Case cases[] = {
      {"PING, never read", false,
       [] {
         std::string s;
         // Each PING asks for an ACK with the same 8 bytes, so 6000 of them call for 102000 bytes
         // of replies.
         for (int i = 0; i < 6000; ++i) s += frameBytes(NGHTTP2_PING, 0, 0, std::string(8, 'p'));
         return s;
       }},
      {"SETTINGS, never read", false,
       [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += frameBytes(NGHTTP2_SETTINGS, 0, 0, "");
         return s;
       }},
      {"a SETTINGS frame of 33 entries", true,
       [] {
         std::string entries;
         // 33 entries of 6 bytes are a payload of 198, far below the frame size limit: it is the
         // count that has to end the connection.
         for (int i = 0; i < 33; ++i) entries += std::string("\0\3\0\0\0\x64", 6);
         return frameBytes(NGHTTP2_SETTINGS, 0, 0, entries);
       }},
      {"empty DATA", true,
       [] {
         // A POST whose body never comes, then empty DATA frames on it. The
         // header block is ":method POST" ":scheme https" ":path /" as
         // HPACK static-table indexes.
         std::string s = frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                    std::string("\x83\x87\x84", 3));
         // An empty DATA frame uses no flow-control window, so the windows do not stop this run of
         // frames.
         for (int i = 0; i < 1000; ++i) s += frameBytes(NGHTTP2_DATA, 0, 1, "");
         return s;
       }},
  };
  for (const auto& c : cases) {
    // An ended session cannot go on, so each case gets its own loop, wire and handler.
    asio::io_context io;
    Wire wire;
    FnHandler handler;
    bool ended = false;
    if (!c.clientReads) wire.outputLimit = 1;
    asio::co_spawn(io, platform::http2::ServeSession(memoryStream(io, wire), handler),
                   [&](std::exception_ptr) { ended = true; });
    wire.input = std::string(kPreface) + frameBytes(NGHTTP2_SETTINGS, 0, 0, "") + c.frames();
    // The count bounds a session that fails to end; ended is then still false and the case fails.
    for (int i = 0; i < 1000 && !ended; ++i) {
      io.restart();
      io.poll();
      if (c.clientReads) wire.output.clear();
    }
    EXPECT_TRUE(ended) << c.what;
  }
}

TEST_F(H2Session, RapidResetsEndTheConnection) {
  handler_.fn = [&](ResponseWriter&, Request&) -> Task<void> { co_return; };
  StartServer();
  Client client(wire_);
  for (int batch = 0; batch < 40 && !ended_; ++batch) {
    std::vector<int32_t> ids;
    ids.reserve(50);
    for (int i = 0; i < 50; ++i) ids.push_back(client.Request(get("/")));
    // The requests go out before the resets are queued, so the server sees 50 streams opened and
    // then reset. The 40 batches make up to 2000.
    client.Send();
    for (int32_t id : ids) client.Reset(id);
    Pump(&client);
  }
  // The GOAWAY must get out to the client before the session ends.
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(ended_);
}

TEST_F(H2Session, BadPrefaceEndsTheConnection) {
  StartServer();
  // 27 bytes, more than the 24 of the preface, so the server has enough input to decide.
  wire_.input = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  wire_.Changed();
  Pump(nullptr);
  EXPECT_TRUE(ended_);
  EXPECT_FALSE(threw_);
}

}  // namespace

// A session quiet for a while gives its frame buffer's pages back; every
// later frame, in or out, must find the buffer whole again. Full-size DATA
// frames fill the buffer before each quiet spell.
TEST_F(H2Session, AnswersStayWholeAcrossQuietSpells) {
  // 100 KB takes several full DATA frames; the 23-letter cycle does not divide a 16384-byte frame,
  // so swapped frames show.
  std::string big(100 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  handler_.fn = [&](ResponseWriter& w, Request&) -> Task<void> {
    ErrorCode ec;
    co_await w.Write(std::string_view(big), ec);
  };
  platform::http2::Limits limits;
  limits.quietRelease = std::chrono::milliseconds(1);
  StartServer(limits);
  Client client(wire_);
  // The first answer fills the buffer; the second and third are the ones that come after a quiet
  // spell.
  for (int round = 0; round < 3; ++round) {
    int idle = wire_.idleCalls;
    int32_t id = client.Request(get("/"));
    Pump(&client);
    // The loop's sweep comes by.
    io_.restart();
    // Pump polls without waiting and so passes over timers still in the future; here 20 ms of real
    // time go by, for a release due after 1 ms.
    io_.run_for(std::chrono::milliseconds(20));
    const Reply& r = client.replies[id];
    EXPECT_EQ(r.Status(), 200) << round;
    EXPECT_TRUE(r.body == big) << round << ": " << r.body.size() << " bytes";
    EXPECT_GT(wire_.idleCalls, idle) << round;
  }
  EXPECT_FALSE(client.failed);
  EXPECT_FALSE(ended_);
}

// What the server wrote, frame by frame.
struct RawFrame {
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
  std::string payload;
};

// Cuts the output into frames and empties it, so each call gives just what was written since the
// last. The output must hold whole frames; callers take it once the server is quiet.
std::vector<RawFrame> takeFrames(std::string& out) {
  std::vector<RawFrame> frames;
  std::string_view rest = out;
  while (rest.size() >= 9) {
    std::size_t len = (uint8_t(rest[0]) << 16) | (uint8_t(rest[1]) << 8) | uint8_t(rest[2]);
    // The top bit of the stream id is reserved and masked off.
    uint32_t stream = (uint32_t(uint8_t(rest[5])) << 24 | uint32_t(uint8_t(rest[6])) << 16 |
                       uint32_t(uint8_t(rest[7])) << 8 | uint8_t(rest[8])) &
                      0x7fffffffu;
    frames.push_back(
        {uint8_t(rest[3]), uint8_t(rest[4]), stream, std::string(rest.substr(9, len))});
    rest.remove_prefix(9 + len);
  }
  // rest points into out, so the clearing comes after the copies.
  out.clear();
  return frames;
}

// A 32-bit number as four bytes, high byte first: code(3) is 00 00 00 03. It serves for error
// codes, stream ids and window increments alike.
std::string code(uint32_t c) {
  return {char(c >> 24), char(c >> 16), char(c >> 8), char(c)};
}

// An empty prefix, the default, matches any payload.
bool hasFrame(const std::vector<RawFrame>& frames, uint8_t type, uint32_t stream,
              std::string_view payloadPrefix = {}) {
  return std::any_of(frames.begin(), frames.end(), [&](const RawFrame& f) {
    return f.type == type && f.stream == stream && f.payload.starts_with(payloadPrefix);
  });
}

// "GET https /" from the HPACK static table.
const std::string kGet("\x82\x87\x84", 3);

TEST_F(H2Session, AnEarlyAnswerKeepsCheckingItsStreamUntilThePingReturns) {
  handler_.fn = [&](ResponseWriter& w, Request&) -> Task<void> {
    ErrorCode ec;
    co_await w.Write(std::string_view("early"), ec);
  };
  StartServer();
  // The HEADERS lacks END_STREAM, so the client still owes a body when the answer goes out. The
  // first call also sends the preface and SETTINGS put into wire_.input beforehand.
  auto open = [&](uint32_t id) {
    wire_.input += frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, id, kGet);
    wire_.Changed();
    Pump(nullptr);
    return takeFrames(wire_.output);
  };
  // Skips ACKs, so it finds a PING the server started itself; empty when there is none.
  auto pingOf = [](const std::vector<RawFrame>& frames) {
    auto ping = std::find_if(frames.begin(), frames.end(), [](const RawFrame& f) {
      return f.type == NGHTTP2_PING && !(f.flags & NGHTTP2_FLAG_ACK);
    });
    return ping == frames.end() ? std::string() : ping->payload;
  };
  wire_.input = std::string(kPreface) + frameBytes(NGHTTP2_SETTINGS, 0, 0, "");
  auto first = open(1);
  const std::string firstPing = pingOf(first);
  ASSERT_EQ(firstPing.size(), 8u);
  EXPECT_FALSE(hasFrame(first, NGHTTP2_RST_STREAM, 1));

  // Still open on the server's side: a second header block that does not
  // end the stream is still a stream error.
  wire_.input +=
      frameBytes(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, std::string("\0\3x-a\1b", 7));
  wire_.Changed();
  Pump(nullptr);
  EXPECT_TRUE(
      hasFrame(takeFrames(wire_.output), NGHTTP2_RST_STREAM, 1, code(NGHTTP2_PROTOCOL_ERROR)));

  // Once the PING is back, the client is asked to stop; what it still sends
  // on the stream was on its way and is ignored.
  const std::string secondPing = pingOf(open(3));
  ASSERT_EQ(secondPing.size(), 8u);
  // An ACK is matched by its 8 bytes, so it must echo the payload of the PING it answers.
  wire_.input += frameBytes(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, firstPing);
  wire_.Changed();
  Pump(nullptr);
  // Stream 3 was answered after the first PING had gone: it waits for its own.
  EXPECT_FALSE(hasFrame(takeFrames(wire_.output), NGHTTP2_RST_STREAM, 3));
  wire_.input += frameBytes(NGHTTP2_PING, NGHTTP2_FLAG_ACK, 0, secondPing);
  wire_.Changed();
  Pump(nullptr);
  EXPECT_TRUE(hasFrame(takeFrames(wire_.output), NGHTTP2_RST_STREAM, 3, code(NGHTTP2_NO_ERROR)));
  // Stream 3 was reset with NO_ERROR and stream 1 with PROTOCOL_ERROR; late DATA on either must
  // draw no reply.
  wire_.input += frameBytes(NGHTTP2_DATA, 0, 3, "late") + frameBytes(NGHTTP2_DATA, 0, 1, "late");
  wire_.Changed();
  Pump(nullptr);
  auto after = takeFrames(wire_.output);
  // after[0] is evaluated just when the check fails, which means there is a first frame.
  EXPECT_TRUE(after.empty()) << after.size() << " frames, first of type " << int(after[0].type);
  EXPECT_FALSE(ended_);
}

TEST_F(H2Session, FramesSplitAnywhereAreJudgedAlike) {
  const std::string settings = std::string(kPreface) + frameBytes(NGHTTP2_SETTINGS, 0, 0, "");
  const uint8_t endAll = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM;
  // Opening stream 5 closes the idle client streams below it, so the 3 that follows is a
  // connection error.
  const std::string lowerId =
      frameBytes(NGHTTP2_HEADERS, endAll, 5, kGet) + frameBytes(NGHTTP2_HEADERS, endAll, 3, kGet);
  // Five bytes, a dependency and a weight, and the stream names itself as its parent.
  const std::string selfPriority =
      frameBytes(NGHTTP2_PRIORITY, 0, 3, code(3) + std::string(1, '\x0f'));
  for (const std::string& faulty : {lowerId, selfPriority}) {
    asio::io_context io;
    Wire wire;
    bool ended = false;
    asio::co_spawn(io, platform::http2::ServeSession(memoryStream(io, wire), handler_),
                   [&](std::exception_ptr) { ended = true; });
    const std::string bytes = settings + frameBytes(NGHTTP2_HEADERS, endAll, 1, kGet) + faulty;
    // The loop runs after each byte, so headers and payloads are cut at every place; the verdict
    // must be the one that whole frames would get.
    for (char byte : bytes) {
      wire.input += byte;
      wire.Changed();
      io.restart();
      io.poll();
    }
    auto frames = takeFrames(wire.output);
    EXPECT_TRUE(hasFrame(frames, NGHTTP2_GOAWAY, 0)) << frames.size();
    auto goaway = std::find_if(frames.begin(), frames.end(),
                               [](const RawFrame& f) { return f.type == NGHTTP2_GOAWAY; });
    // EXPECT does not stop the test, so a missing GOAWAY must not be dereferenced. Its payload is
    // the last stream id in four bytes and then the code.
    if (goaway != frames.end()) {
      EXPECT_EQ(goaway->payload.substr(4, 4), code(NGHTTP2_PROTOCOL_ERROR));
    }
    wire.holdAtEnd = false;
    wire.Changed();
    io.restart();
    io.poll();
    EXPECT_TRUE(ended);
  }
}

// A frame for a stream the client never opened, or has already ended, gets
// the code the protocol gives it: a reset of that stream (which a core may
// widen to the whole connection), or the end of the connection.
TEST_F(H2Session, FramesOnIdleOrEndedStreamsGetTheirCodes) {
  const uint8_t endAll = NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM;
  // 0x00 is a literal with a new name, then lengths and text: 1 + 1 + 3 + 1 + 1 = 7 bytes, given
  // explicitly because the string starts with NUL. The literal is split because the hex escape
  // before the final 1 would otherwise swallow it.
  const std::string trailer(
      "\x00\x03x-a\x01"
      "1",
      7);  // x-a: 1, literal
  struct Case {
    const char* what;
    std::string frames;
    uint32_t error;
    uint32_t resetStream;  // 0: only the connection's end will do
  };
  // Even ids belong to streams a server opens. None was opened here, so 2 is idle though 3 is in
  // use, and a frame on it ends the connection. A GOAWAY needs at least 8 bytes; this one has 4.
  const Case cases[] = {
      {"a header block after the client ended the stream",
       frameBytes(NGHTTP2_HEADERS, endAll, 1, kGet) +
           frameBytes(NGHTTP2_HEADERS, endAll, 1, trailer),
       NGHTTP2_STREAM_CLOSED, 1},
      {"WINDOW_UPDATE on an even id below the highest stream",
       frameBytes(NGHTTP2_HEADERS, endAll, 3, kGet) +
           frameBytes(NGHTTP2_WINDOW_UPDATE, 0, 2, code(1)),
       NGHTTP2_PROTOCOL_ERROR, 0},
      {"RST_STREAM on an even id below the highest stream",
       frameBytes(NGHTTP2_HEADERS, endAll, 3, kGet) +
           frameBytes(NGHTTP2_RST_STREAM, 0, 2, code(NGHTTP2_CANCEL)),
       NGHTTP2_PROTOCOL_ERROR, 0},
      {"GOAWAY without its last stream id and code",
       frameBytes(NGHTTP2_GOAWAY, 0, 0, std::string(4, '\0')), NGHTTP2_FRAME_SIZE_ERROR, 0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    Wire wire;
    asio::co_spawn(io, platform::http2::ServeSession(memoryStream(io, wire), handler_),
                   asio::detached);
    wire.input = std::string(kPreface) + frameBytes(NGHTTP2_SETTINGS, 0, 0, "") + c.frames;
    wire.Changed();
    io.poll();
    const auto frames = takeFrames(wire.output);
    // RST_STREAM carries the code alone, GOAWAY after the last stream id.
    const bool answered = std::any_of(frames.begin(), frames.end(), [&](const RawFrame& f) {
      // GOAWAY with the right code is accepted in each case; a reset counts just where resetStream
      // names one.
      return (f.type == NGHTTP2_GOAWAY && f.payload.substr(4, 4) == code(c.error)) ||
             (c.resetStream && f.type == NGHTTP2_RST_STREAM && f.stream == c.resetStream &&
              f.payload == code(c.error));
    });
    EXPECT_TRUE(answered) << c.what;
    // Ends the input so that the session can finish before its loop and wire go out of scope.
    wire.holdAtEnd = false;
    wire.Changed();
    io.restart();
    io.poll();
  }
}

TEST_F(H2Session, AnswerHeadsGoOutWholeOrAs502) {
  std::vector<ErrorCode> writeErrors;
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    ErrorCode ec;
    // /many passes the client's 65536 limit by count, 10000 fields at 32 bytes of overhead alone
    // being 320000; /large and /trailers pass it by size, 1000 values of 100 bytes being 132000
    // with overhead.
    const int fields = r.target == "/many" ? 10000 : 1000;
    const std::string value(r.target == "/many" ? 1 : 100, 'v');
    // Head and body are out before the trailers are set, so a 502 is no longer possible and the
    // stream has to be reset.
    if (r.target == "/trailers") {
      co_await w.Write(std::string_view("body"), ec);
      co_await w.Flush(ec);
      for (int i = 0; i < fields; ++i) w.TrailerMap().Add("x-t-" + std::to_string(i), value);
      co_return;
    }
    for (int i = 0; i < fields; ++i) w.HeaderMap().Add("x-f-" + std::to_string(i), value);
    co_await w.WriteHeader(103, ec);  // too large as well: dropped
    // More than the answer buffer holds, so the head must go while writing.
    co_await w.Write(std::string_view(pattern(100 * 1024)), ec);
    // /trailers has returned by now, which leaves two entries for the three requests.
    writeErrors.push_back(ec);
  };
  StartServer();
  Client client(wire_, {{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 1 << 16}});
  int32_t many = client.Request(get("/many"));
  int32_t large = client.Request(get("/large"));
  int32_t trailers = client.Request(get("/trailers"));
  Pump(&client);

  // 10,000 fields of at least 32 bytes each, as the limit counts them.
  const Reply& m = client.replies[many];
  EXPECT_EQ(m.Status(), 502);
  EXPECT_EQ(m.body, "");
  EXPECT_EQ(m.Get("content-length"), "0");
  EXPECT_EQ(m.head.size(), 3u);  // :status, date, content-length
  EXPECT_TRUE(m.informational.empty());
  EXPECT_EQ(client.replies[large].Status(), 502);
  // The handlers learn that their answers are gone.
  EXPECT_EQ(writeErrors.size(), 2u);
  for (const ErrorCode& ec : writeErrors) EXPECT_TRUE(ec);
  EXPECT_EQ(client.replies[trailers].body, "body");
  EXPECT_EQ(client.replies[trailers].resetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_FALSE(client.goaway);
}

TEST_F(H2Session, AnswerHeadsLargerThanAFrameGoOutInContinuationFrames) {
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    const bool many = r.target == "/many";
    // Either way the block is beyond one 16384-byte frame: 100 values of 1000 letters take 62500
    // bytes even at HPACK's shortest code of 5 bits.
    for (int i = 0; i < (many ? 10000 : 100); ++i)
      w.HeaderMap().Add("x-f-" + std::to_string(i), std::string(many ? 1 : 1000, 'v'));
    ErrorCode ec;
    co_await w.Write(std::string_view("body"), ec);
  };
  StartServer();
  // This client announces no header list limit, so the 10000 fields that gave a 502 above must go
  // through whole.
  Client client(wire_);
  int32_t many = client.Request(get("/many"));
  int32_t large = client.Request(get("/large"));
  Pump(&client);
  for (int32_t id : {many, large}) {
    const Reply& r = client.replies[id];
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(r.Get("x-f-99"), std::string(id == many ? 1 : 1000, 'v'));
  }
  // The 10000 fields and three of the server's own.
  EXPECT_EQ(client.replies[many].head.size(), 10003u);
}

TEST_F(H2Session, AFailingHandlerIsLoggedAndAbortsItsStreamOnly) {
  handler_.fn = [&](ResponseWriter& w, Request& r) -> Task<void> {
    ErrorCode ec;
    co_await w.Write(std::string_view("partial"), ec);
    co_await w.Flush(ec);
    if (r.target == "/throw") throw std::runtime_error("boom");
  };
  StartServer();
  Client client(wire_);
  int32_t failing = client.Request(get("/throw"));
  int32_t fine = client.Request(get("/"));
  // Handlers run inside Pump, so the capture starts just before it.
  testing::internal::CaptureStderr();
  Pump(&client);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(client.replies[failing].resetCode, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.replies[fine].body, "partial");
  EXPECT_EQ(client.replies[fine].resetCode, 0u);
  // The failing request was the client's first, hence stream 1.
  EXPECT_NE(log.find("http2: handler failed on stream 1: boom\n"), std::string::npos) << log;
  // One line in all: the other request, which ends normally, logs nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_FALSE(ended_);
}

// The per-session spares of nghttp2's small blocks: a freed block serves
// only requests it is large enough for, comes back zeroed through calloc,
// stays bounded, and goes back to the heap with the quiet release.
TEST(H2SessionMemory, SpareBlocksAreReusedOnlyWhereTheyFit) {
  namespace mem = platform::http2::sessionmem;
  mem::Pages pages;
  void* small = mem::Malloc(40, &pages);
  // Fills the block with a mark that would show if Calloc handed it out again without zeroing.
  std::memset(small, 0xab, 40);
  mem::Free(small, &pages);
  void* larger = mem::Malloc(100, &pages);
  // The block freed above is too small for 100 bytes, so it must not be handed out.
  EXPECT_NE(larger, small);
  std::memset(larger, 0xcd, 100);
  // 6 times 10 is 60 bytes, more than the 40 asked for at first: blocks are made as large as their
  // size class, so the spare fits this request too.
  void* again = mem::Calloc(6, 10, &pages);
  EXPECT_EQ(again, small);
  EXPECT_EQ(std::string(static_cast<char*>(again), 60), std::string(60, '\0'));
  mem::Free(again, &pages);
  mem::Free(larger, &pages);

  std::vector<void*> many;
  for (std::size_t i = 0; i < mem::Pages::kSpares + 4; ++i)
    many.push_back(mem::Malloc(200, &pages));
  // Four more are freed than a class may keep; the surplus goes back to the heap and the count
  // stays at kSpares.
  for (void* p : many) mem::Free(p, &pages);
  EXPECT_EQ(pages.spares[2], mem::Pages::kSpares);

  // Growing from 30 to 300 bytes leaves the first block's class; writing all 300 would run past a
  // block left at its old size.
  void* grown = mem::Realloc(mem::Malloc(30, &pages), 300, &pages);
  std::memset(grown, 1, 300);
  mem::Free(grown, &pages);

  pages.Release();
  // Release has to empty each class and leave no pointer behind to a freed block.
  for (std::size_t c = 0; c < mem::Pages::kClasses; ++c) {
    EXPECT_EQ(pages.spares[c], 0u);
    EXPECT_EQ(pages.spare[c], nullptr);
  }
}

// The session's stream table has a page of its own: the quiet release gives
// that page back only while the table is all zeros (no stream in it), and a
// table with content keeps every byte.
TEST(H2SessionMemory, OnlyAnEmptyStreamTableGivesItsPageBack) {
  namespace mem = platform::http2::sessionmem;
  // mincore wants a page-aligned address and reports one byte for the page, whose lowest bit tells
  // whether it is in memory.
  const auto resident = [](void* page) {
    unsigned char in = 0;
    EXPECT_EQ(mincore(page, 4096, &in), 0);
    return (in & 1) != 0;
  };
  mem::Pages pages;
  // 256 times 16 is 4096 bytes, one page, the size that Pages places on its own.
  auto* table = static_cast<unsigned char*>(mem::Calloc(256, 16, &pages));
  ASSERT_EQ(static_cast<void*>(table), pages.table);
  // One byte other than zero stands for an open stream and must keep the page from being given
  // back.
  table[100] = 7;
  pages.Release();
  EXPECT_TRUE(resident(table));
  EXPECT_EQ(table[100], 7);

  // Each Release is undone by Restore before the table is written again.
  pages.Restore();
  table[100] = 0;
  pages.Release();
  EXPECT_FALSE(resident(table));
  pages.Restore();
  // The page comes back zeroed, which equals what the table held; this is why an all-zero table
  // can give it up without losing anything.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(table), 4096), std::string(4096, '\0'));
  table[5] = 1;  // written again after the page came back

  // Only the first table-sized calloc is placed so; another is an ordinary block.
  void* other = mem::Calloc(256, 16, &pages);
  EXPECT_NE(other, pages.table);
  mem::Free(other, &pages);
  mem::Free(table, &pages);
  // Freeing the table clears the pointer, so Pages no longer takes the old address for a table.
  EXPECT_EQ(pages.table, nullptr);
}
