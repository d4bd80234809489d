// When the forwarding engine pushes answer bytes to the client at once instead
// of leaving it to the server's buffering. Pure.
#pragma once

#include "platform/http/header.hpp"

namespace platform::revproxy {

// True for an event stream (by media type, parameters ignored) and for any
// answer without a declared length.
bool ImmediateFlush(const http::Header& answerHeader, bool declaredLength);

}  // namespace platform::revproxy
