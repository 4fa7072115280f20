// The bound on connections as the descriptor limit sets it.

#include "pkg/web/connections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The hook for the end of a burst runs when the last of several requests at
// once has been answered, whether its connection goes idle or ends; a lone
// request is no burst.
TEST(Connections, TellsWhenABurstOfRequestsIsOver) {
  int bursts = 0;
  Connections conns({.maxConnections = 0, .burstEnded = [&] { ++bursts; }});
  std::vector<int> others;
  const int a = Socket(others), b = Socket(others);
  ASSERT_TRUE(conns.Admit(a));
  ASSERT_TRUE(conns.Admit(b));
  ASSERT_TRUE(conns.SetState(a, Connections::State::Active));
  ASSERT_TRUE(conns.SetState(a, Connections::State::Idle));
  EXPECT_EQ(bursts, 0) << "one request alone";

  ASSERT_TRUE(conns.SetState(a, Connections::State::Active));
  ASSERT_TRUE(conns.SetState(b, Connections::State::Active));
  ASSERT_TRUE(conns.SetState(a, Connections::State::Idle));
  EXPECT_EQ(bursts, 0) << "b still runs";
  conns.Forget(b);
  EXPECT_EQ(bursts, 1) << "the last of two ended with its connection";

  ASSERT_TRUE(conns.SetState(a, Connections::State::Active));
  ASSERT_TRUE(conns.SetState(a, Connections::State::Idle));
  EXPECT_EQ(bursts, 1) << "a lone request after a burst is none";
  conns.Forget(a);
  for (int fd : others) ::close(fd);
}

}  // namespace
}  // namespace corvid::web
