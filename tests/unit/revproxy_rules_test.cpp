// The forwarding engine's pure steps: the outgoing request built from the
// client's, and the flushing rule.
#include <gtest/gtest.h>

#include "platform/revproxy/flush_rule.hpp"
#include "platform/revproxy/hop_headers.hpp"
#include "platform/revproxy/outgoing.hpp"

namespace {

using platform::http::Header;
using platform::http::Request;
using namespace platform::revproxy;

// The fields go in through Add one at a time, in the order listed, so a case can give one name
// twice, as the two X-Forwarded-For lines below do.
Header headerOf(std::initializer_list<std::pair<const char*, const char*>> fields) {
  Header h;
  for (auto& [name, value] : fields) h.Add(name, value);
  return h;
}

// Walks the fields in the header's own order, so comparing two dumps checks order, spelling of
// names and repeats as well as values. An empty value still shows, as "User-Agent: " with its
// trailing space.
std::vector<std::string> dump(const Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name + ": " + f.value);
  return out;
}

// The default address has a host and a port, which is what makes PrepareOutgoing add
// X-Forwarded-For; cases that want no client address pass "pipe" instead.
Request incoming(Header header, std::string remote = "192.0.2.7:5555") {
  Request r;
  r.method = "GET";
  r.header = std::move(header);
  r.remoteAddr = std::move(remote);
  return r;
}

// The expected list is the complete outgoing header in order, so a field that wrongly survives
// fails the case just as a missing one does.
struct OutgoingCase {
  const char* name;
  Header in;
  std::string remote;
  std::vector<std::string> expected;
};

// Kept fields hold their order and rewritten ones move to the end. With X-Forwarded-For first and
// User-Agent second, the folded line comes out after User-Agent; Te and the restored Connection
// and Upgrade pair land last in the same way. The empty User-Agent is added after X-Forwarded-For,
// and only when the client sent none.
TEST(RevproxyOutgoing, HeadersAsTheUpstreamGetsThem) {
  const std::vector<OutgoingCase> cases = {
      {"plain request gains the client address and an empty agent",
       headerOf({{"Accept", "*/*"}}),
       "192.0.2.7:5555",
       {"Accept: */*", "X-Forwarded-For: 192.0.2.7", "User-Agent: "}},
      {"Connection-listed names go first, then the fixed nine",
       headerOf({{"Connection", "close, X-Token"},
                 {"X-Token", "t"},
                 {"Keep-Alive", "5"},
                 {"Proxy-Authorization", "x"},
                 {"Transfer-Encoding", "chunked"},
                 {"Trailer", "X"},
                 {"Proxy-Connection", "keep-alive"},
                 {"User-Agent", "ua"}}),
       "192.0.2.7:5555",
       {"User-Agent: ua", "X-Forwarded-For: 192.0.2.7"}},
      {"prior X-Forwarded-For lines fold into one with the client last",
       headerOf({{"X-Forwarded-For", "10.0.0.1"},
                 {"User-Agent", "ua"},
                 {"x-forwarded-for", "10.0.0.2, 10.0.0.3"}}),
       "192.0.2.7:5555",
       {"User-Agent: ua", "X-Forwarded-For: 10.0.0.1, 10.0.0.2, 10.0.0.3, 192.0.2.7"}},
      {"an X-Forwarded-For named in Connection is dropped before folding",
       headerOf({{"Connection", "X-Forwarded-For"},
                 {"X-Forwarded-For", "10.0.0.1"},
                 {"User-Agent", "ua"}}),
       "192.0.2.7:5555",
       {"User-Agent: ua", "X-Forwarded-For: 192.0.2.7"}},
      {"IPv6 client address loses brackets and port",
       headerOf({{"User-Agent", "ua"}}),
       "[2001:db8::1]:443",
       {"User-Agent: ua", "X-Forwarded-For: 2001:db8::1"}},
      {"an address without a port leaves X-Forwarded-For alone",
       headerOf({{"User-Agent", "ua"}, {"X-Forwarded-For", "10.0.0.1"}}),
       "pipe",
       {"User-Agent: ua", "X-Forwarded-For: 10.0.0.1"}},
      {"Te keeps only trailers",
       headerOf({{"Te", "deflate, Trailers"}, {"User-Agent", "ua"}}),
       "pipe",
       {"User-Agent: ua", "Te: trailers"}},
      {"Te without trailers is not passed on",
       headerOf({{"Te", "deflate"}, {"User-Agent", "ua"}}),
       "pipe",
       {"User-Agent: ua"}},
      {"an upgrade is restored after the hop-by-hop removal",
       headerOf(
           {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"User-Agent", "ua"}}),
       "pipe",
       {"User-Agent: ua", "Connection: Upgrade", "Upgrade: websocket"}},
      {"forwarding headers other than X-Forwarded-For pass through",
       headerOf({{"Forwarded", "for=1.2.3.4"},
                 {"X-Forwarded-Host", "h"},
                 {"X-Forwarded-Proto", "https"},
                 {"User-Agent", "ua"}}),
       "pipe",
       {"Forwarded: for=1.2.3.4", "X-Forwarded-Host: h", "X-Forwarded-Proto: https",
        "User-Agent: ua"}},
  };
  for (const auto& c : cases) {
    // A copy of the case's header goes in, so c.in stays as written and can be compared with the
    // request after the call.
    Request in = incoming(c.in, c.remote);
    // A null director is accepted: the result then shows the header rules alone.
    Outgoing out = PrepareOutgoing(in, nullptr);
    EXPECT_TRUE(out.error.empty()) << c.name;
    EXPECT_EQ(dump(out.request.header), c.expected) << c.name;
    EXPECT_EQ(dump(in.header), dump(c.in)) << c.name << ": the incoming request is not changed";
  }
}

// No value and an empty value differ here: ":80" splits into an empty host and a port, while
// "pipe" does not split at all. The port may be empty, as in "[::1]:", but a second colon outside
// brackets, as in "a:b:80", makes the split ambiguous and gives nullopt.
TEST(RevproxyOutgoing, ClientAddressSplitsHostFromPort) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"192.0.2.7:5555", "192.0.2.7"},
      {"[2001:db8::1]:443", "2001:db8::1"},
      {"[::1]:", "::1"},
      {":80", ""},
      {"pipe", std::nullopt},
      {"", std::nullopt},
      {"a:b:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x80", std::nullopt},
      {"[a[b]:1", std::nullopt},
      {"[::1]:8]0", std::nullopt},
      {"[::1]:8:0", std::nullopt},
      {"host:8[0", std::nullopt},
      {"ho]st:80", std::nullopt},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(ClientAddress(address), host) << address;
}

TEST(RevproxyOutgoing, CopyDirectorBodyAndClose) {
  Request in = incoming(headerOf({}));
  in.host = "localhost:8443";
  in.close = true;
  in.contentLength = 0;
  // Only the address of this reader is compared, so Read just has to exist for the type to be
  // instantiable.
  struct NoBody : platform::http::BodyReader {
    platform::task::Task<std::size_t> Read(std::span<char>, platform::io::ErrorCode&) override {
      co_return 0;
    }
  } body;
  in.body = &body;
  // The director edits the outgoing copy: its new url.host must show there, must leave the
  // outgoing host field as the client sent it, and must not reach the incoming request's url.
  Outgoing out = PrepareOutgoing(in, [](Request& r) { r.url.host = "127.0.0.1:3000"; });
  EXPECT_EQ(out.request.body, nullptr) << "a zero length means no body upstream";
  EXPECT_FALSE(out.request.close);
  EXPECT_EQ(out.request.url.host, "127.0.0.1:3000");
  EXPECT_EQ(out.request.host, "localhost:8443");
  EXPECT_TRUE(in.url.host.empty());

  // The same incoming request is used again, which also relies on the first call having left
  // in.body set while dropping the body from its own copy.
  in.contentLength = -1;
  EXPECT_EQ(PrepareOutgoing(in, nullptr).request.body, &body) << "an unknown length keeps the body";
}

TEST(RevproxyOutgoing, InvalidRequestedProtocolIsRefused) {
  // The hex escape ends after 01 because 's' is not a hex digit, so the value holds one control
  // byte. The error must spell that byte as four visible characters.
  Request in = incoming(headerOf({{"Connection", "upgrade"}, {"Upgrade", "web\x01sock"}}));
  Outgoing out = PrepareOutgoing(in, nullptr);
  EXPECT_EQ(out.error, "client tried to switch to invalid protocol \"web\\x01sock\"");
}

TEST(RevproxyHopHeaders, UpgradeNeedsTheConnectionToken) {
  EXPECT_EQ(UpgradeType(headerOf({{"Upgrade", "websocket"}})), "");
  // The token matches whatever its case and surrounding blanks, and of two Upgrade fields the
  // first gives the protocol.
  EXPECT_EQ(UpgradeType(headerOf(
                {{"Connection", " UPGRADE "}, {"Upgrade", "websocket"}, {"Upgrade", "h2c"}})),
            "websocket");
  // Spaces, tabs and line ends around a listed name are trimmed and its case is ignored, so "a"
  // and "b" take A and B with them.
  Header h = headerOf({{"Connection", " a ,\t, b\r\n"}, {"A", "1"}, {"B", "2"}, {"C", "3"}});
  RemoveHopHeaders(h);
  EXPECT_EQ(dump(h), std::vector<std::string>{"C: 3"});
  // A Connection field naming Connection itself still lets the next one's
  // names go.
  h = headerOf({{"Connection", "connection, a"},
                {"A", "1"},
                {"Connection", "b"},
                {"B", "2"},
                {"Keep-Alive", "timeout=5"},
                {"C", "3"}});
  // Dropping the Connection fields as soon as the first one names itself would lose the second
  // one's list and leave "B: 2" behind.
  RemoveHopHeaders(h);
  EXPECT_EQ(dump(h), std::vector<std::string>{"C: 3"});
}

// Names listed before their Connection field, short values (kept inside the
// field) next to listed ones, and more fields or names than the one-pass
// removal takes: the same fields go every way.
TEST(RevproxyHopHeaders, RemovalKeepsOrderWhateverTheCounts) {
  struct Case {
    const char* name;
    Header in;
    std::vector<std::string> kept;
  };
  // Not const, because RemoveHopHeaders edits each case's header in place and two generated cases
  // are appended below. The long K2 value has storage outside the string object, so closing the
  // gaps has to move both kinds of string correctly.
  std::vector<Case> cases = {
      {"a listed name before the Connection field",
       headerOf({{"A", "1"}, {"B", "2"}, {"Connection", "a"}, {"C", "3"}, {"TE", "x"}}),
       {"B: 2", "C: 3"}},
      {"every kept field closes up in order",
       headerOf({{"Connection", "x"},
                 {"K1", "1"},
                 {"X", "2"},
                 {"K2", "a long value, past SSO"},
                 {"Upgrade", "u"},
                 {"K3", "3"}}),
       {"K1: 1", "K2: a long value, past SSO", "K3: 3"}},
  };
  // Seventy F fields, a Keep-Alive after each i divisible by 7 (0 to 63, ten of them) and one
  // Connection make 81 fields, of which 69 stay. F30 goes because the last field names it in lower
  // case.
  Case manyFields{"more fields than one pass marks", {}, {}};
  for (int i = 0; i < 70; ++i) {
    std::string n = "F" + std::to_string(i);
    manyFields.in.Add(n, "v");
    if (i % 7 == 0) manyFields.in.Add("Keep-Alive", "5");
    if (i != 30) manyFields.kept.push_back(n + ": v");
  }
  manyFields.in.Add("Connection", "f30");
  cases.push_back(std::move(manyFields));
  // Here the names are many and the fields few: 20 listed names against 22 fields. The list ends
  // in a comma, so its last element is empty and must match nothing; Z alone stays.
  Case manyNames{"more listed names than one pass holds", {}, {}};
  std::string listed;
  for (int i = 0; i < 20; ++i) {
    std::string n = "N" + std::to_string(i);
    listed += n + ",";
    manyNames.in.Add(n, "v");
  }
  manyNames.in.Add("Connection", listed);
  manyNames.in.Add("Z", "z");
  manyNames.kept.push_back("Z: z");
  cases.push_back(std::move(manyNames));
  for (auto& c : cases) {
    RemoveHopHeaders(c.in);
    EXPECT_EQ(dump(c.in), c.kept) << c.name;
  }
}

// The media type is compared without regard to case, leading blanks or parameters, but as a whole:
// "text/event-streams" with a declared length does not flush. A missing length flushes even for
// "text/html".
TEST(RevproxyFlushRule, EventStreamsAndUnknownLengthsFlush) {
  struct Case {
    const char* contentType;
    bool declaredLength;
    bool flush;
  };
  const Case cases[] = {
      {"text/event-stream", true, true}, {" Text/Event-Stream ; charset=utf-8", true, true},
      {"text/html", true, false},        {nullptr, true, false},
      {"text/html", false, true},        {"text/event-streams", true, false},
  };
  for (const auto& c : cases) {
    Header h;
    // A null contentType stands for a response without the field, so nothing is added for it.
    if (c.contentType) h.Add("Content-Type", c.contentType);
    EXPECT_EQ(ImmediateFlush(h, c.declaredLength), c.flush)
        << (c.contentType ? c.contentType : "(none)") << " " << c.declaredLength;
  }
}

}  // namespace
