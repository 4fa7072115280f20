#include "pkg/utils/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace corvid::utils {
namespace {

// Without the handler in place, the raise would end this test process by
// SIGTERM's default action.
TEST(Signals, ASignalBeforeTheWatcherWaitsIsHeldForIt) {
  ASSERT_FALSE(CatchSignals());
  ASSERT_EQ(::raise(SIGTERM), 0);
  int calls = 0;
  int seen = 0;
  // Returns at once: the signal was held.
  EXPECT_FALSE(HandleSignals([&](int signal) {
    ++calls;
    seen = signal;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, SIGTERM);
}

}  // namespace
}  // namespace corvid::utils
