// The HTTP/2 session core over nghttp2's session, fed from memory: the
// fallback that TLSGATE_H2_CORE=nghttp2 picks at start (core_choice.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "platform/http/handler.hpp"
#include "platform/http2/session_core.hpp"

namespace platform::http2 {

std::shared_ptr<SessionCore> NewNghttp2Core(http::Handler& handler,
                                            boost::asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits);

}  // namespace platform::http2
