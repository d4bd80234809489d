// The process-wide upstream client: sends one outgoing request over a pooled
// HTTP/1.1 connection and gives back the answer, its body as a stream, its
// trailers, and for a protocol switch the upstream connection itself.
//
// One Client serves every gate; RoundTrip runs on the calling request's
// loop, and the connection it leases lives on that loop for the exchange.
// The only shared state is the idle pool (its own lock) and the proxy
// settings (read once, then read-only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http/request.hpp"
#include "platform/httpclient/lease.hpp"
#include "platform/httpclient/pool.hpp"
#include "platform/httpclient/proxy_env.hpp"
#include "platform/httpclient/response.hpp"
#include "platform/io/stream.hpp"

namespace platform::httpclient {

using io::ErrorCode;
using task::Task;

struct ClientSettings {
  DialSettings dial;
  std::chrono::steady_clock::duration expectContinueTimeout = std::chrono::seconds(1);
  int maxInformational = 5;
  std::size_t maxHeaderBytes = 10485760;
  // How long an upstream that stopped taking the request body is given to
  // have its answer read, once the body write has failed.
  std::chrono::steady_clock::duration earlyAnswerWait = std::chrono::milliseconds(500);
};

// Why an upstream call gave no answer. Upstream failures are texts because
// each becomes the one "proxy error" log line that goes with its 502. A
// request body that failed to arrive from the client (malformed, cut short)
// is the client's own fault, marked apart: it earns the client a 400, and no
// log line.
struct Failure {
  std::string text;
  bool requestBody = false;
};

// Reports an informational answer (100 to 199 but 101) as it arrives.
using InformationalSink = std::function<Task<void>(int status, const http::Header& header)>;

class Client {
 public:
  // How a round trip gets its connection: Acquire on the pool unless given
  // (a connection in memory, in tests). fresh asks for one not taken from
  // the idle pool.
  using Connect = std::function<Task<std::unique_ptr<Lease>>(
      const std::string& address, bool fresh, http::Cancellation* cancel, std::string& error)>;

  Client(Pool& pool, const ProxyEnv* proxyEnv, ClientSettings settings = {},
         Connect connect = nullptr);
  static Client& Process();

  // The request's url must be absolute (scheme and host set). Null with
  // failure set when no final answer could be had. An upstream that answers
  // before it has taken the whole body has that answer relayed (the body is
  // then left unsent and the connection not reused).
  Task<std::unique_ptr<Response>> RoundTrip(http::Request& req,
                                            const InformationalSink& onInformational,
                                            Failure& failure);

 private:
  Pool& pool_;
  const ProxyEnv* proxyEnv_;  // null: ProxyEnv::Process(), read on first use
  const ClientSettings settings_;
  const Connect connect_;
};

}  // namespace platform::httpclient
