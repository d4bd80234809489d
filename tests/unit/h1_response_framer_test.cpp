#include <gtest/gtest.h>

#include <string>

#include "platform/http1/h1_response_framer.hpp"

namespace platform::http1 {
namespace {

constexpr std::size_t kLimit = ResponseFramer::kGatherLimit;

// The server writes without a coroutine exactly when Gathers says Body will
// keep the bytes: a wrong yes would leave bytes unsent.
TEST(ResponseFramer, GathersOnlyWhatBodyKeeps) {
  struct Case {
    const char* name;
    bool isHead;
    int status;
    const char* contentLength;  // null: none declared
    std::size_t before;         // bytes written earlier
    bool flushed;               // a flush after them
    std::size_t size;
    bool gathers;
  };
  const Case cases[] = {
      {"small answer", false, 200, nullptr, 0, false, 10, true},
      {"up to the limit", false, 200, nullptr, kLimit - 10, false, 10, true},
      {"past the limit", false, 200, nullptr, kLimit - 10, false, 11, false},
      {"one large write", false, 200, nullptr, 0, false, kLimit + 1, false},
      {"head request", true, 200, nullptr, 0, false, kLimit + 1, true},
      {"no body allowed", false, 204, nullptr, 0, false, kLimit + 1, true},
      {"cut to the declared length", false, 200, "5", 0, false, 10, true},
      {"after a flush", false, 200, nullptr, 10, true, 10, false},
  };
  for (const Case& c : cases) {
    ResponseFramer f;
    f.Reset(c.isHead, false);
    f.Fix(c.status);
    if (c.contentLength) f.Fields().Set("Content-Length", c.contentLength);
    bool keepAlive = true;
    if (c.before && f.Body(std::string(c.before, 'a'), keepAlive, false).sendNow) f.ClearHeld();
    if (c.flushed) {
      f.Flush(keepAlive, false);
      f.Out().clear();
      f.ClearHeld();
    }
    EXPECT_EQ(f.Gathers(c.size), c.gathers) << c.name;
    const BodyStep step = f.Body(std::string(c.size, 'b'), keepAlive, false);
    if (c.gathers) {
      EXPECT_FALSE(step.sendNow) << c.name;
    }
  }
}

}  // namespace
}  // namespace platform::http1
