#include "pkg/utils/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace corvid::utils {
namespace {

// Without the handler in place, the raise would end this test process by
// SIGTERM's default action.
TEST(Signals, ASignalBeforeTheWatcherWaitsIsHeldForIt) {
  ASSERT_TRUE(CatchSignals());
  ASSERT_EQ(::raise(SIGTERM), 0);
  int calls = 0;
  HandleSignals([&] { ++calls; });  // returns at once: the signal was held
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvid::utils
