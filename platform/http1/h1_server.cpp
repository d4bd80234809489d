#include "platform/http1/h1_server.hpp"

namespace platform::http1 {

// Placeholder until the connection loop lands: closes every connection.
task::Task<void> ServeConnection(std::unique_ptr<io::Stream> stream, http::Handler&) {
  stream->Close();
  co_return;
}

}  // namespace platform::http1
