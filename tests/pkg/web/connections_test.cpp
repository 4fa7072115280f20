// The bound on connections as the descriptor limit sets it.

#include "pkg/web/connections.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>

namespace corvid::web {
namespace {

TEST(ConnectionsFor, KeepsAReserveAndABound) {
  struct Case {
    std::size_t files, connections;
  } cases[] = {{1024, 896}, {4096, 3968}, {1 << 20, 4096}, {200, 100}, {1, 1}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionsFor(c.files), c.connections) << c.files;
}

TEST(RaiseFileLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const std::size_t got = RaiseFileLimit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(got, before.rlim_max);
  }
  ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace corvid::web
