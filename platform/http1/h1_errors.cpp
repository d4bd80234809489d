/*
 * Gives the Error values a Boost.System category, so that they travel as ordinary error codes with
 * a name and a message.
 */
#include "platform/http1/h1_errors.hpp"

#include <string>

namespace platform::http1 {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http1"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::kTruncatedBody:
        return "unexpected EOF reading the request body";
      case Error::kMalformedChunk:
        return "malformed chunked encoding";
      case Error::kBodyTooLong:
        return "wrote more than the declared Content-Length";
      case Error::kBodyNotAllowed:
        return "request method or response status code does not allow body";
      case Error::kAborted:
        return "the answer was aborted";
      case Error::kTakenOver:
        return "the connection has been taken over";
      case Error::kConnectionFailed:
        return "the connection has failed";
    }
    // The switch has no default, so a number outside Error, such as 0 or 8, ends here.
    return "http1 error";
  }
};

}  // namespace

const boost::system::error_category& ErrorCategory() {
  // One shared instance: Boost.System compares such categories by address, so codes from two of
  // them would not match.
  static const Category category;
  return category;
}

}  // namespace platform::http1
