// Error codes of the upstream client's answer bodies, with their own
// category so that their texts read well in log lines. Pure.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <string_view>

namespace platform::httpclient {

enum class BodyError {
  kUnexpectedEof = 1,  // the upstream closed before the body's end
  kMalformedChunk,     // the chunked framing is broken
  kBadGzip,            // the gzip stream is corrupt
  kCanceled,           // the client request was cancelled
};

const boost::system::error_category& BodyErrorCategory();

inline boost::system::error_code MakeError(BodyError e) {
  return {static_cast<int>(e), BodyErrorCategory()};
}

// A text in double quotes for an error message, with quotes and backslashes
// escaped and bytes outside printable ASCII written as \xNN.
std::string Quote(std::string_view text);

}  // namespace platform::httpclient
