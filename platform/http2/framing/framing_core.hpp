// The HTTP/2 session core: frames read and written here, request header
// blocks through nghttp2's HPACK decoder alone and answers' through our
// encoder (header_encoder.hpp). A quiet connection holds this object and its
// two header tables, nothing else (no frame buffer, no per-stream
// record, no library session); the decoder is made at the first header
// block, the encoder's table fills at the first answer. NewSessionCore (core_choice.hpp) returns it
// unless TLSGATE_H2_CORE=nghttp2 asks for the core over nghttp2's session.
#pragma once

#include <memory>
#include <string>

#include "platform/http2/session_core.hpp"

namespace platform::http2::framing {

std::shared_ptr<SessionCore> NewFramingCore(http::Handler& handler,
                                            boost::asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits);

}  // namespace platform::http2::framing
