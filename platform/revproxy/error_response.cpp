/*
 * Logs the failure text and answers with a bare 502, so the client learns nothing of the cause; a
 * failed write is dropped.
 */
#include "platform/revproxy/error_response.hpp"

#include <string>

#include "platform/log/log.hpp"

namespace platform::revproxy {

task::Task<void> DefaultErrorResponse(http::ResponseWriter& w, std::string_view error) {
  std::string line = "http: proxy error: ";
  line.append(error);
  log::Print(line);
  io::ErrorCode ec;
  co_await w.WriteHeader(502, ec);
}

}  // namespace platform::revproxy
