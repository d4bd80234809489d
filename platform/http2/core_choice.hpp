// The protocol core a new HTTP/2 connection is served by: our own framing
// (framing/framing_core.hpp), unless TLSGATE_H2_CORE=nghttp2 at start asks
// for the core over nghttp2's session (nghttp2_core.hpp), kept as a
// fallback that the tests run too.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http2/session_core.hpp"

namespace platform::http2 {

std::shared_ptr<SessionCore> NewSessionCore(http::Handler& handler,
                                            boost::asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits = {});

}  // namespace platform::http2
