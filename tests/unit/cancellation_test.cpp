// A request's cancellation with several watchers at once, coming and going
// in any order: each live watch runs once, an ended one never.
#include "platform/http/cancellation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::http {
namespace {

TEST(Cancellation, EveryLiveWatchRunsOnceOldestFirst) {
  Cancellation cancel;
  std::string ran;
  Cancellation::Watch outer(&cancel, [&] { ran += "outer;"; });
  std::optional<Cancellation::Watch> ended;
  ended.emplace(&cancel, [&] { ran += "ended;"; });
  {
    Cancellation::Watch inner(&cancel, [&] { ran += "inner;"; });
    Cancellation::Watch gone(&cancel, [&] { ran += "gone;"; });
  }
  Cancellation::Watch later(&cancel, [&] { ran += "later;"; });
  ended.reset();
  EXPECT_FALSE(cancel.Cancelled());
  cancel.Cancel();
  cancel.Cancel();
  EXPECT_TRUE(cancel.Cancelled());
  EXPECT_EQ(ran, "outer;later;");
  // A watch begun once the request is cancelled runs at once.
  Cancellation::Watch after(&cancel, [&] { ran += "after;"; });
  EXPECT_EQ(ran, "outer;later;after;");
}

TEST(Cancellation, ActionsMayEndOrStartWatches) {
  Cancellation cancel;
  std::string ran;
  std::optional<Cancellation::Watch> second;
  std::optional<Cancellation::Watch> started;
  Cancellation::Watch first(&cancel, [&] {
    ran += "first;";
    second.reset();  // not yet run: it never will be
    started.emplace(&cancel, [&] { ran += "started;"; });
  });
  second.emplace(&cancel, [&] { ran += "second;"; });
  Cancellation::Watch third(&cancel, [&] { ran += "third;"; });
  cancel.Cancel();
  EXPECT_EQ(ran, "first;started;third;");
}

TEST(Cancellation, NullAndOutlivedWatchesAreHarmless) {
  bool ran = false;
  {
    Cancellation::Watch none(nullptr, [&] { ran = true; });
  }
  std::optional<Cancellation::Watch> outlives;
  {
    Cancellation cancel;
    outlives.emplace(&cancel, [&] { ran = true; });
  }
  outlives.reset();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform::http
