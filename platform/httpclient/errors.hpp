// Error codes of the upstream client's answer bodies, with their own
// category so that their texts read well in log lines. Pure.
#pragma once

#include <boost/system/error_code.hpp>

namespace platform::httpclient {

enum class BodyError {
  kUnexpectedEof = 1,  // the upstream closed before the body's end
  kMalformedChunk,     // the chunked framing is broken
  kBadGzip,            // the gzip stream is corrupt
  kCanceled,           // the client request was cancelled
};

const boost::system::error_category& BodyErrorCategory();

inline boost::system::error_code make_error_code(BodyError e) {
  return {static_cast<int>(e), BodyErrorCategory()};
}

}  // namespace platform::httpclient
