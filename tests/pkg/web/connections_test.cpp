// The bound on connections as the descriptor limit sets it.

#include "pkg/web/connections.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace corvid::web {
namespace {

TEST(ConnectionsFor, KeepsAReserveAndABound) {
  struct Case {
    std::size_t files, connections;
  } cases[] = {{1024, 896}, {4096, 3968}, {1 << 20, 4096}, {200, 100}, {1, 1}};
  for (const auto& c : cases) EXPECT_EQ(ConnectionsFor(c.files), c.connections) << c.files;
}

// One end of a fresh socket pair: a descriptor that shutdown() accepts.
int Socket(std::vector<int>& others) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  others.push_back(sv[1]);
  return sv[0];
}

// Connections that end give their room back, and one shut down to make room
// is counted once, not again when its thread forgets it.
TEST(Connections, RoomComesBackAsConnectionsEnd) {
  std::vector<std::string> warnings;
  Connections conns(
      {.maxConnections = 2, .warn = [&](const std::string& w) { warnings.push_back(w); }});
  std::vector<int> others;
  for (int round = 0; round < 3; ++round) {
    const int a = Socket(others), b = Socket(others);
    ASSERT_TRUE(conns.Admit(a));
    ASSERT_TRUE(conns.Admit(b));
    conns.Forget(a);
    conns.Forget(b);
  }
  EXPECT_TRUE(warnings.empty()) << warnings.front();

  const int a = Socket(others), b = Socket(others), c = Socket(others), d = Socket(others);
  ASSERT_TRUE(conns.Admit(a));
  ASSERT_TRUE(conns.Admit(b));
  ASSERT_TRUE(conns.SetState(b, Connections::State::Active));
  ASSERT_TRUE(conns.Admit(c)) << "the idle one makes room";
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(conns.SetState(a, Connections::State::Active)) << "a was shut down";
  conns.Forget(a);
  ASSERT_TRUE(conns.SetState(c, Connections::State::Active));
  EXPECT_FALSE(conns.Admit(d)) << "b and c are busy: no room";
  conns.Forget(c);
  EXPECT_TRUE(conns.Admit(d)) << "c ended: room again";
  conns.Forget(b);
  conns.Forget(d);
  for (int fd : others) ::close(fd);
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
