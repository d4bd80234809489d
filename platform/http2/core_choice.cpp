#include "platform/http2/core_choice.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/http2/framing/framing_core.hpp"
#include "platform/http2/nghttp2_core.hpp"

namespace platform::http2 {

std::shared_ptr<SessionCore> NewSessionCore(http::Handler& handler,
                                            boost::asio::any_io_executor executor,
                                            std::string remoteAddr, const Limits& limits) {
  // Read once, at the first connection: every connection of a run is served
  // by the same core.
  static const bool ownFraming = [] {
    const char* core = std::getenv("TLSGATE_H2_CORE");
    return !core || std::string_view(core) != "nghttp2";
  }();
  if (ownFraming)
    return framing::NewFramingCore(handler, std::move(executor), std::move(remoteAddr), limits);
  return NewNghttp2Core(handler, std::move(executor), std::move(remoteAddr), limits);
}

}  // namespace platform::http2
