// The tunnel after a 101 Switching Protocols answer: checks the switch, takes
// the client connection over, passes the 101 on and relays bytes both ways
// until either side ends. Runs on the request's task (and two relay tasks on
// the same loop).
#pragma once

#include "platform/http/request.hpp"
#include "platform/http/response_writer.hpp"
#include "platform/httpclient/client.hpp"

namespace platform::revproxy {

using io::ErrorCode;
using task::Task;

// out is the request as sent upstream. Reports its own failures (through the
// default error answer before the takeover, a log line and a closed
// connection after it).
Task<void> SwitchProtocols(http::ResponseWriter& w, const http::Request& in,
                           const http::Request& out, httpclient::Response& answer);

}  // namespace platform::revproxy
