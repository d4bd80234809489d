// handshake_load: a load generator that opens a new TLS connection for every
// request and never offers session resumption, so each request costs the
// server one full handshake. wrk and h2load both resume sessions on
// reconnect, which would measure ticket decryption instead.
//
// Usage: handshake_load CONNECT_HOST PORT SNI HOST_HEADER PATH CONNS DURATION_S WARMUP_S
//        TLS13_SUITES
// Prints one line of key=value pairs. Each connection runs on a thread of its
// own (blocking sockets with 5 s time-outs); the process ends by itself after
// WARMUP_S + DURATION_S seconds plus at most one time-out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Latency samples kept per thread; beyond this a thread still counts
// requests but stops recording, so memory stays bounded on fast servers.
constexpr size_t kMaxSamplesPerThread = 1 << 20;
constexpr size_t kMaxResponseBytes = 1 << 20;

struct Options {
  sockaddr_in addr{};
  std::string sni;
  std::string request;
  int conns = 64;
  double duration = 10;
  double warmup = 2;
};

struct ThreadResult {
  uint64_t ok = 0;
  uint64_t non2xx = 0;
  uint64_t errors = 0;
  uint64_t resumed = 0;
  std::vector<uint32_t> latencyUs;
};

struct Negotiated {
  std::mutex mu;
  bool seen = false;
  std::string version, cipher, group;
};

void setTimeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One exchange: connect, full handshake, request with "Connection: close",
// read to the end. Returns the status code, or 0 on any failure.
int exchange(SSL_CTX* ctx, const Options& opt, bool& resumed, Negotiated& neg) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  setTimeouts(fd);
  int status = 0;
  SSL* ssl = nullptr;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&opt.addr), sizeof opt.addr) == 0 &&
      (ssl = SSL_new(ctx)) != nullptr) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, opt.sni.c_str());
    if (SSL_connect(ssl) == 1 &&
        SSL_write(ssl, opt.request.data(), static_cast<int>(opt.request.size())) > 0) {
      resumed = SSL_session_reused(ssl) == 1;
      std::string got;
      char buf[16384];
      for (;;) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.size() > kMaxResponseBytes) break;
      }
      // A whole answer ends with the server's close; the status line decides.
      if (got.size() >= 12 && got.compare(0, 5, "HTTP/") == 0) status = std::atoi(got.c_str() + 9);
      std::lock_guard<std::mutex> lock(neg.mu);
      if (!neg.seen) {
        neg.seen = true;
        neg.version = SSL_get_version(ssl);
        neg.cipher = SSL_get_cipher_name(ssl);
        int nid = SSL_get_negotiated_group(ssl);
        const char* name = nid > 0 ? OBJ_nid2sn(nid) : nullptr;
        neg.group = name ? name : "unknown";
      }
    }
  }
  if (ssl) SSL_free(ssl);
  close(fd);
  return status;
}

void worker(SSL_CTX* ctx, const Options& opt, Clock::time_point measureFrom, Clock::time_point end,
            ThreadResult& out, Negotiated& neg) {
  out.latencyUs.reserve(4096);
  for (;;) {
    auto start = Clock::now();
    if (start >= end) return;
    bool resumed = false;
    int status = exchange(ctx, opt, resumed, neg);
    auto stop = Clock::now();
    if (start < measureFrom || stop > end) continue;
    if (status == 0) {
      ++out.errors;
      continue;
    }
    if (status < 200 || status > 299) ++out.non2xx;
    ++out.ok;
    if (resumed) ++out.resumed;
    if (out.latencyUs.size() < kMaxSamplesPerThread) {
      auto us = std::chrono::duration_cast<std::chrono::microseconds>(stop - start).count();
      out.latencyUs.push_back(static_cast<uint32_t>(us));
    }
  }
}

double percentile(const std::vector<uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr,
                 "usage: %s CONNECT_HOST PORT SNI HOST_HEADER PATH CONNS DURATION_S WARMUP_S "
                 "TLS13_SUITES\n",
                 argv[0]);
    return 2;
  }
  Options opt;
  opt.addr.sin_family = AF_INET;
  opt.addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &opt.addr.sin_addr) != 1) {
    std::fprintf(stderr, "bad IPv4 address: %s\n", argv[1]);
    return 2;
  }
  opt.sni = argv[3];
  opt.request = std::string("GET ") + argv[5] + " HTTP/1.1\r\nHost: " + argv[4] +
                "\r\nUser-Agent: handshake_load\r\nConnection: close\r\n\r\n";
  opt.conns = std::clamp(std::atoi(argv[6]), 1, 1024);
  opt.duration = std::clamp(std::atof(argv[7]), 0.5, 600.0);
  opt.warmup = std::clamp(std::atof(argv[8]), 0.0, 60.0);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return 1;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (SSL_CTX_set_ciphersuites(ctx, argv[9]) != 1) {
    std::fprintf(stderr, "bad TLS 1.3 suites: %s\n", argv[9]);
    return 2;
  }
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

  auto now = Clock::now();
  auto measureFrom =
      now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.warmup));
  auto end = measureFrom + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(opt.duration));
  std::vector<ThreadResult> results(static_cast<size_t>(opt.conns));
  Negotiated neg;
  std::vector<std::thread> threads;
  for (int i = 0; i < opt.conns; ++i)
    threads.emplace_back(worker, ctx, std::cref(opt), measureFrom, end,
                         std::ref(results[static_cast<size_t>(i)]), std::ref(neg));
  for (auto& t : threads) t.join();

  ThreadResult total;
  for (auto& r : results) {
    total.ok += r.ok;
    total.non2xx += r.non2xx;
    total.errors += r.errors;
    total.resumed += r.resumed;
    total.latencyUs.insert(total.latencyUs.end(), r.latencyUs.begin(), r.latencyUs.end());
  }
  std::sort(total.latencyUs.begin(), total.latencyUs.end());
  std::printf(
      "requests=%llu non2xx=%llu errors=%llu resumed=%llu duration=%.3f rate=%.1f p50_us=%.0f "
      "p99_us=%.0f tls=%s cipher=%s group=%s\n",
      static_cast<unsigned long long>(total.ok), static_cast<unsigned long long>(total.non2xx),
      static_cast<unsigned long long>(total.errors), static_cast<unsigned long long>(total.resumed),
      opt.duration, static_cast<double>(total.ok) / opt.duration, percentile(total.latencyUs, 0.50),
      percentile(total.latencyUs, 0.99), neg.seen ? neg.version.c_str() : "none",
      neg.seen ? neg.cipher.c_str() : "none", neg.seen ? neg.group.c_str() : "none");
  SSL_CTX_free(ctx);
  return 0;
}
