// A session core with framing of its own over nghttp2's HPACK coder only:
// a quiet connection holds this object, its two header tables and nothing
// else (no frame buffer, no per-stream record, no library session). Built
// only with -DTLSGATE_H2_PROTO=ON, where NewSessionCore returns it; it
// serves the common paths (requests with and without bodies, answers of any
// size, flow control, PING, GOAWAY, resets) and answers broken framing with
// GOAWAY, but does not yet follow every rule the nghttp2 core enforces.
#pragma once

#include <memory>
#include <string>

#include "platform/http2/h2_core.hpp"

namespace platform::http2::proto {

std::shared_ptr<SessionCore> NewFramingCore(http::Handler& handler,
                                            boost::asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits);

}  // namespace platform::http2::proto
