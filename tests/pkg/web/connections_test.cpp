// The bound on connections as the descriptor limit sets it.

#include "pkg/web/connections.h"

#include <gtest/gtest.h>
#include <poll.h>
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
  ASSERT_TRUE(conns.Admit(c)) << "the oldest makes room";
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_FALSE(conns.SetState(a, Connections::State::Active)) << "a was shut down";
  conns.Forget(a);
  ASSERT_TRUE(conns.SetState(c, Connections::State::Active));
  ASSERT_TRUE(conns.Admit(d)) << "b and c are busy: b, unfinished for longest, gives way";
  EXPECT_FALSE(conns.SetState(b, Connections::State::Idle)) << "b was shut down";
  EXPECT_TRUE(conns.SetState(c, Connections::State::Idle)) << "c was kept";
  conns.Forget(b);
  conns.Forget(c);
  conns.Forget(d);
  for (int fd : others) ::close(fd);
}

// Whether `fd`'s peer sees the end of the connection: shut down by the bound.
bool ShutDown(int peer) {
  pollfd p{peer, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char c;
  return ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
}

// When every slot is taken, the connection that has held its slot longest
// without finishing a request gives way: a request cut short or an answer
// never read, not the newcomer, and not one that has just been answered.
TEST(Connections, TheOldestUnfinishedGivesWayToANewcomer) {
  Connections conns({.maxConnections = 3});
  std::vector<int> others;
  const int trickler = Socket(others), reader = Socket(others), scraper = Socket(others);
  const int peerTrickler = others[0], peerReader = others[1], peerScraper = others[2];
  ASSERT_TRUE(conns.Admit(trickler));
  ASSERT_TRUE(conns.Admit(reader));
  ASSERT_TRUE(conns.SetState(reader, Connections::State::Active));  // never reads its answer
  ASSERT_TRUE(conns.Admit(scraper));
  ASSERT_TRUE(conns.SetState(scraper, Connections::State::Active));
  ASSERT_TRUE(conns.SetState(scraper, Connections::State::Idle));  // answered: holds anew

  const int first = Socket(others), second = Socket(others), third = Socket(others);
  ASSERT_TRUE(conns.Admit(first));
  EXPECT_TRUE(ShutDown(peerTrickler)) << "the oldest, still reading its request";
  EXPECT_FALSE(ShutDown(peerReader));
  ASSERT_TRUE(conns.Admit(second));
  EXPECT_TRUE(ShutDown(peerReader)) << "next, the answer never read";
  EXPECT_FALSE(ShutDown(peerScraper));
  ASSERT_TRUE(conns.Admit(third));
  EXPECT_TRUE(ShutDown(peerScraper)) << "then the one answered before the newcomers came";
  for (const int fd : {trickler, reader, scraper}) {
    EXPECT_FALSE(conns.SetState(fd, Connections::State::Active));
    conns.Forget(fd);
  }
  for (const int fd : {first, second, third}) conns.Forget(fd);
  for (int fd : others) ::close(fd);
}

// One address holds at most its share of the slots: past it, its own oldest
// unfinished connection gives way, and the other addresses keep theirs.
TEST(Connections, OneAddressHoldsItsShareAtMost) {
  struct Case {
    unsigned share;
    std::size_t perAddress;
  } cases[] = {{50, 2}, {25, 1}, {1, 1}, {0, 0}, {100, 0}};
  for (const auto& c : cases) {
    Connections conns({.maxConnections = 4, .addressSharePercent = c.share});
    EXPECT_EQ(conns.PerAddress(), c.perAddress) << c.share;
  }

  Connections conns({.maxConnections = 4, .addressSharePercent = 50});
  std::vector<int> others;
  const int prometheus = Socket(others);
  ASSERT_TRUE(conns.Admit(prometheus, "10.0.0.1"));
  std::vector<int> guessing;
  for (int i = 0; i < 5; ++i) {
    guessing.push_back(Socket(others));
    ASSERT_TRUE(conns.Admit(guessing.back(), "10.0.0.9")) << i;
  }
  // Admitted in turn, each past the second shut down the oldest of its own.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ShutDown(others[static_cast<std::size_t>(i) + 1]), i < 3) << i;
  }
  EXPECT_FALSE(ShutDown(others[0])) << "the other address keeps its slot";
  EXPECT_TRUE(conns.SetState(prometheus, Connections::State::Active));

  // A scraper sharing the guessing client's address gets in all the same.
  const int shared = Socket(others);
  ASSERT_TRUE(conns.Admit(shared, "10.0.0.9"));
  EXPECT_TRUE(conns.SetState(shared, Connections::State::Active));
  EXPECT_FALSE(conns.SetState(guessing[3], Connections::State::Active));
  for (const int fd : guessing) conns.Forget(fd);
  conns.Forget(prometheus);
  conns.Forget(shared);
  for (int fd : others) ::close(fd);
}

// Connections shut down to make room keep their descriptors until their
// threads forget them; while too many are still closing, a newcomer is
// refused, so that they cannot use up the reserve.
TEST(Connections, RefusesWhileTooManyAreStillClosing) {
  Connections conns({.maxConnections = 1});
  std::vector<int> others;
  std::vector<int> admitted;
  for (std::size_t i = 0; i <= kMaxClosing; ++i) {
    admitted.push_back(Socket(others));
    ASSERT_TRUE(conns.Admit(admitted.back())) << i;
  }
  const int late = Socket(others);
  EXPECT_FALSE(conns.Admit(late)) << kMaxClosing << " closing already";
  conns.Forget(admitted.front());
  EXPECT_TRUE(conns.Admit(late)) << "one of them ended";
  for (std::size_t i = 1; i < admitted.size(); ++i) conns.Forget(admitted[i]);
  conns.Forget(late);
  for (int fd : others) ::close(fd);
}

// At most kMaxStalled answers may wait for their clients at once: past it the
// one stalled longest is shut down, and one that reads again starts afresh.
TEST(Connections, TheAnswerStalledLongestIsCutPastTheBound) {
  Connections conns({});
  std::vector<int> others, fds;
  for (std::size_t i = 0; i < kMaxStalled + 2; ++i) {
    fds.push_back(Socket(others));
    ASSERT_TRUE(conns.Admit(fds.back()));
    ASSERT_TRUE(conns.SetState(fds.back(), Connections::State::Active));
  }
  // The first reads again between two stalls: the second has waited longest.
  conns.Stalled(fds[0], true);
  for (std::size_t i = 1; i < kMaxStalled; ++i) conns.Stalled(fds[i], true);
  conns.Stalled(fds[0], false);
  conns.Stalled(fds[0], true);
  for (const int peer : others) EXPECT_FALSE(ShutDown(peer)) << kMaxStalled << " stalled";
  conns.Stalled(fds[kMaxStalled], true);
  EXPECT_TRUE(ShutDown(others[1])) << "stalled longest";
  EXPECT_FALSE(ShutDown(others[0])) << "read in between";
  EXPECT_FALSE(ShutDown(others[kMaxStalled]));
  conns.Stalled(fds[kMaxStalled + 1], true);
  EXPECT_TRUE(ShutDown(others[2]));
  for (const int fd : fds) conns.Forget(fd);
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
