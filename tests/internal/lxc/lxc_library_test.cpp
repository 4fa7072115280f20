#include "internal/lxc/lxc_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/internal/lxc/fake_monitor.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::SilentMonitor;
using testing_util::TempDir;
using Kind = LibraryAsks::InitAnswer::Kind;

utils::Deadline soon() { return utils::Clock::now() + std::chrono::milliseconds(100); }

// Waits for the asks out to return, for as long as that takes within a
// generous bound that only a hung library would reach.
bool allReturned(const LibraryAsks& asks) {
  for (int i = 0; i < 3000 && asks.Pending() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return asks.Pending() == 0;
}

TEST(LibraryAsks, AMonitorThatNeverAnswersIsSkippedAndNotAskedAgainWhileTheAskIsOut) {
  TempDir tmp;
  const std::string lxcpath = tmp.path().string();
  SilentMonitor monitor(lxcpath, "web");
  ASSERT_TRUE(monitor.Ok());
  LibraryAsks asks;

  // The ask is bounded by the deadline, and a second one waits for nothing.
  EXPECT_EQ(asks.InitPid(lxcpath, "web", soon()).kind, Kind::kLate);
  EXPECT_EQ(asks.InitPid(lxcpath, "web", soon()).kind, Kind::kPending);
  EXPECT_EQ(asks.Pending(), 1u);
  // The listing sees the socket, so asks the monitor for the state: late too.
  std::vector<std::string> names = {"stale"};
  EXPECT_EQ(asks.Running(lxcpath, soon(), names).Message(),
            "liblxc: the listing of " + lxcpath + " did not end in time");
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(asks.Running(lxcpath, soon(), names).Message(),
            "liblxc: the listing of " + lxcpath + " asked by an earlier scrape has not returned");
  EXPECT_EQ(asks.Pending(), 2u);

  // The monitor gone, the asks return, and the next ones are answered: no
  // init, no container running.
  monitor.Close();
  ASSERT_TRUE(allReturned(asks));
  const LibraryAsks::InitAnswer answer = asks.InitPid(lxcpath, "web", utils::kNoDeadline);
  EXPECT_EQ(answer.kind, Kind::kAnswered);
  EXPECT_EQ(answer.pid, 0);
  EXPECT_FALSE(asks.Running(lxcpath, utils::kNoDeadline, names));
  EXPECT_TRUE(names.empty());
}

TEST(LibraryAsks, AnLxcPathWithoutMonitorsHasNoContainerRunning) {
  TempDir tmp;
  const std::string lxcpath = tmp.path().string();
  LibraryAsks asks;
  std::vector<std::string> names = {"stale"};
  EXPECT_FALSE(asks.Running(lxcpath, utils::kNoDeadline, names));
  EXPECT_TRUE(names.empty());
  const LibraryAsks::InitAnswer answer = asks.InitPid(lxcpath, "none", utils::kNoDeadline);
  EXPECT_EQ(answer.kind, Kind::kAnswered);
  EXPECT_EQ(answer.pid, 0);
  EXPECT_EQ(asks.Pending(), 0u);
}

}  // namespace
}  // namespace corvid::lxc
