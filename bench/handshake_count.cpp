// handshake_count: a fixed number of new TLS connections, one after another,
// each a full handshake without resumption, one GET with "Connection: close"
// and the answer read to the end. The client is configured as handshake_load
// is (one TLS 1.3 suite, no tickets, ALPN http/1.1), so a server's cost per
// connection counted over these runs is the cost per handshake row request.
//
// Usage: handshake_count PORT COUNT TLS13_SUITES
// Prints "ok=N group=NAME"; exits 1 unless every connection got a 2xx.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char kRequest[] =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUser-Agent: handshake_count\r\nConnection: close\r\n\r\n";
constexpr size_t kMaxResponseBytes = 1 << 20;

int exchange(SSL_CTX* ctx, const sockaddr_in& addr, std::string& group) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int status = 0;
  SSL* ssl = nullptr;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      (ssl = SSL_new(ctx)) != nullptr) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, kRequest, sizeof kRequest - 1) > 0 &&
        SSL_session_reused(ssl) == 0) {
      std::string got;
      char buf[16384];
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0 && got.size() <= kMaxResponseBytes;)
        got.append(buf, static_cast<size_t>(n));
      if (got.size() >= 12 && got.compare(0, 5, "HTTP/") == 0) status = std::atoi(got.c_str() + 9);
      int nid = SSL_get_negotiated_group(ssl);
      const char* name = nid > 0 ? OBJ_nid2sn(nid) : nullptr;
      group = name ? name : "unknown";
    }
  }
  if (ssl) SSL_free(ssl);
  close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT COUNT TLS13_SUITES\n", argv[0]);
    return 2;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  long count = std::strtol(argv[2], nullptr, 10);
  if (count < 1 || count > 100000) return 2;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return 1;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_ciphersuites(ctx, argv[3]) != 1) return 2;
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

  long ok = 0;
  std::string group = "none";
  for (long i = 0; i < count; ++i) {
    int status = exchange(ctx, addr, group);
    if (status >= 200 && status <= 299) ++ok;
  }
  std::printf("ok=%ld group=%s\n", ok, group.c_str());
  SSL_CTX_free(ctx);
  return ok == count ? 0 : 1;
}
