// Builds the request the forwarding engine sends upstream from the one the
// client sent: the copy, the director, the hop-by-hop removal and the
// forwarding headers. Pure apart from the director; runs on the request's
// task.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace platform::revproxy {

using io::ErrorCode;
using task::Task;

// Aims an outgoing request at the upstream (rewrites its URL in place).
using Director = std::function<void(http::Request&)>;

struct Outgoing {
  http::Request request;
  std::string upgrade;  // the protocol the client asked to switch to; empty for none
  std::string error;    // set when the request must not be forwarded
};

Outgoing PrepareOutgoing(const http::Request& in, const Director& director);

// The host part of an "ip:port" or "[ip]:port" address; nullopt when it does
// not split into host and port.
std::optional<std::string> ClientAddress(std::string_view remoteAddr);

// Folds every X-Forwarded-For value and the client address into one field.
void AppendForwardedFor(http::Header& header, std::string_view clientAddress);

}  // namespace platform::revproxy
