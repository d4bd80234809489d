/*
 * Gives each BodyError code the text that boost error codes print in messages and logs.
 */
#include "platform/httpclient/errors.hpp"

#include <string>

namespace platform::httpclient {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "upstream"; }
  std::string message(int value) const override {
    switch (static_cast<BodyError>(value)) {
      case BodyError::kUnexpectedEof:
        return "unexpected EOF";
      case BodyError::kMalformedChunk:
        return "malformed chunked encoding";
      case BodyError::kBadGzip:
        return "gzip: invalid compressed data";
      case BodyError::kCanceled:
        return "request canceled";
    }
    // Reached only by a number outside the enum, such as 0, since every enumerator returns above.
    return "unknown upstream error";
  }
};

}  // namespace

const boost::system::error_category& BodyErrorCategory() {
  // Categories without an id compare by address, so equal codes need this single shared instance.
  static const Category category;
  return category;
}

}  // namespace platform::httpclient
