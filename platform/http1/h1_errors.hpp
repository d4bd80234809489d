// Error codes of the HTTP/1 server connection, as its body reader and response
// writer report them to a handler. Pure values; any thread.
#pragma once

#include <boost/system/error_code.hpp>

namespace platform::http1 {

enum class Error {
  kTruncatedBody = 1,  // the client ended the connection inside the request body
  kMalformedChunk,     // the chunked request body broke its framing
  kBodyTooLong,        // a write past the Content-Length the handler declared
  kBodyNotAllowed,     // a body write after a status that has none (rare use)
  kAborted,            // the answer was aborted
  kTakenOver,          // the connection was taken over by the handler
  kConnectionFailed,   // an earlier read or write on the connection failed
};

const boost::system::error_category& ErrorCategory();

inline boost::system::error_code make_error_code(Error e) {
  return {static_cast<int>(e), ErrorCategory()};
}

}  // namespace platform::http1

template <>
struct boost::system::is_error_code_enum<platform::http1::Error> : std::true_type {};
