#include "internal/lxc/lxc_library.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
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

TEST(LxcLibrary, ALibraryThatCannotLoadAnswersAsNoMonitorWouldAndTellsWhyOnce) {
  TempDir tmp;
  const std::string lxcpath = tmp.path().string();
  const std::string empty = (tmp.path() / "liblxc.so.1").string();
  { std::ofstream(empty).flush(); }                // a file, but no library
  const std::string withoutSymbols = "libm.so.6";  // loads, but is not liblxc
  for (const std::string& path :
       {tmp.path().string() + "/missing/liblxc.so.1", empty, withoutSymbols}) {
    SCOPED_TRACE(path);
    const LxcLibrary library(path);
    EXPECT_FALSE(library.TakeFailure()) << "nothing to tell before the first use";
    EXPECT_FALSE(library.Load());
    const std::optional<utils::Error> failure = library.TakeFailure();
    ASSERT_TRUE(failure);
    EXPECT_THAT(failure->Message(), ::testing::HasSubstr(path));
    EXPECT_FALSE(library.TakeFailure()) << "told once";
    EXPECT_FALSE(library.Load()) << "and not tried again";
    EXPECT_EQ(library.DefaultLxcPath(), "/var/lib/lxc");

    // A monitor that would never answer is not asked: the answer is at once
    // the one of a container without monitor.
    SilentMonitor monitor(lxcpath, "web");
    ASSERT_TRUE(monitor.Ok());
    LibraryAsks asks(library);
    const LibraryAsks::InitAnswer answer = asks.InitPid(lxcpath, "web", soon());
    EXPECT_EQ(answer.kind, Kind::kAnswered);
    EXPECT_EQ(answer.pid, 0);
    std::vector<std::string> names = {"stale"};
    const utils::Error err = asks.Running(lxcpath, soon(), names);
    EXPECT_EQ(err.Message(), "liblxc: " + failure->Message());
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(asks.Pending(), 0u);
  }
}

TEST(LxcLibrary, TheInstalledLibraryLoadsOnFirstUse) {
  const LxcLibrary library(LxcLibrary::kSoname);
  ASSERT_TRUE(library.Load()) << library.TakeFailure().value_or(utils::Error()).Message();
  EXPECT_FALSE(library.TakeFailure());
  EXPECT_FALSE(library.DefaultLxcPath().empty());
}

}  // namespace
}  // namespace corvid::lxc
