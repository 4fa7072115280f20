// The memory of the containers' inits across gatherings, over a fixture
// cgroup tree and a fixture /proc: what is remembered is used while the init
// lives with the start time remembered, and found afresh otherwise. The
// files opened are counted by inotify, the asks of LXC by the asks started
// and the runs of the fake lxc-ls.

#include "internal/lxc/process_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/lxc/lxc.h"
#include "internal/lxc/lxc_library.h"
#include "internal/lxc/net_dev.h"
#include "internal/lxc/net_namespace.h"
#include "internal/lxc/processes.h"
#include "tests/internal/lxc/test_util.h"
#include "tests/support/proc_text.h"

namespace corvid::lxc {
namespace {

namespace fs = std::filesystem;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;

constexpr std::uint64_t kFirstTicks = 5000, kLaterTicks = 9000;

std::string status(int pid, int inner) {
  return "Name:\tinit\nNSpid:\t" + std::to_string(pid) + "\t" + std::to_string(inner) + "\n";
}

// The opens of named files in the directories watched, by file name.
class Opens {
 public:
  explicit Opens(const std::vector<fs::path>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& d : dirs) {
      if (fs::is_directory(d)) ::inotify_add_watch(fd_, d.c_str(), IN_OPEN);
    }
  }
  ~Opens() { ::close(fd_); }
  Opens(const Opens&) = delete;
  Opens& operator=(const Opens&) = delete;
  bool Ok() const { return fd_ >= 0; }

  std::map<std::string, int> Count() {
    alignas(inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len > 0 && (e->mask & IN_ISDIR) == 0) ++counts_[e->name];
        p += sizeof(inotify_event) + e->len;
      }
    }
    return counts_;
  }

 private:
  int fd_;
  std::map<std::string, int> counts_;
};

// A host of one container, web, in the payload place or in lxc.cgroup.dir
// ("corvid-test/lxc.payload.web"), whose init 101 follows a process 100 of
// the container that is no init. The fake lxc-ls lists `names_` and gives
// the inits of `pids_` to -f.
class Remembered : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = tmp_.path() / "cgroup";
    proc_ = tmp_.path() / "proc";
    lxcpath_ = tmp_.path() / "lxc";
    fs::create_directories(lxcpath_);
    fresh();
    // Each argument on a line of its own and matched whole: the lxcpath
    // passed with -P lies below a random temporary name, which may hold
    // "-f" too.
    writeFile(lxcLs_, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + runs_.string() +
                          "'\nfor a; do [ \"$a\" = -f ] && exec cat '" + pids_.string() +
                          "'; done\nexec cat '" + names_.string() + "'\n");
    fs::permissions(lxcLs_, fs::perms::owner_all);
  }
  // The host as it starts, and an empty memory.
  void fresh() {
    memory_ = std::make_shared<ProcessMemory>();
    fs::remove_all(root_);
    fs::remove_all(proc_);
    writeFile(proc_ / "100/status", status(100, 7));
    init(101, kFirstTicks, "/corvid-test/lxc.payload.web");
    writeFile(names_, "web\n");
    writeFile(pids_, "NAME PID\nweb 101\n");
  }
  // A container directory `dir` below the root listing `procs`.
  void cgroup(const std::string& dir, const std::string& procs) {
    writeFile(root_ / dir / "cgroup.procs", procs);
    writeFile(root_ / dir / "cpu.stat", "usage_usec 1\nuser_usec 0\nsystem_usec 0\n");
  }
  // Process `pid`, PID 1 of its own namespace, started at `ticks`, in cgroup `line`.
  void init(int pid, std::uint64_t ticks, const std::string& line) {
    const fs::path dir = proc_ / std::to_string(pid);
    writeFile(dir / "status", status(pid, 1));
    writeFile(dir / "stat", testing_support::FakePidStat(pid, ticks));
    writeFile(dir / "cgroup", "0::" + line + "\n");
  }

  // What one gathering saw of web.
  struct Seen {
    bool placed = false;
    std::string dir;  // below the root, when placed by its init
    InitOutcome outcome = InitOutcome::kNotFound;
    int pid = 0;
    std::uint64_t ticks = 0;
    std::map<std::string, int> opens;
    std::size_t asks = 0;  // of LXC: through liblxc and by lxc-ls -f
    int opened(const std::string& file) const {
      const auto it = opens.find(file);
      return it == opens.end() ? 0 : it->second;
    }
  };
  Seen gather() {
    const std::size_t asked = LibraryAsks::Shared().InitAsks();
    const std::size_t ran = runsOf("-f");
    std::vector<fs::path> watched = {root_ / "web", root_ / "corvid-test/lxc.payload.web"};
    for (const auto& e : fs::directory_iterator(proc_)) watched.push_back(e.path());
    Opens opens(watched);
    EXPECT_TRUE(opens.Ok());
    Lxc reader(root_.string(), lxcLs_.string());
    reader.SetProcRoot(proc_.string());
    reader.SetLxcPaths({lxcpath_.string()});
    reader.SetMemory(memory_);
    EXPECT_FALSE(reader.ListOnce(utils::kNoDeadline));
    Seen seen;
    const ContainerName web = *ContainerName::Check("web");
    if (std::find(reader.GetContainerNameAll().begin(), reader.GetContainerNameAll().end(),
                  "web") != reader.GetContainerNameAll().end()) {
      const Lxc::Placement p = reader.Place(web);
      seen.placed = p.found;
      seen.dir = std::string(p.placed);
      ContainerProcesses processes(reader);
      const ContainerProcesses::Init i = processes.InitOf(web);
      seen.outcome = i.outcome;
      if (i.outcome == InitOutcome::kFound) {
        seen.pid = i.process->pid;
        EXPECT_FALSE(processes.StartTicks(web, seen.ticks));
        // Asked again, the same read serves.
        std::uint64_t again = 0;
        EXPECT_FALSE(processes.StartTicks(web, again));
        EXPECT_EQ(again, seen.ticks);
      }
    }
    seen.opens = opens.Count();
    seen.asks = LibraryAsks::Shared().InitAsks() - asked + runsOf("-f") - ran;
    return seen;
  }
  // The fake lxc-ls's arguments that are `what`, over all its runs.
  std::size_t runsOf(const std::string& what) const {
    std::istringstream text(readFile(runs_.string()));
    std::size_t n = 0;
    for (std::string line; std::getline(text, line);) n += line == what;
    return n;
  }

  TempDir tmp_;
  fs::path root_, proc_, lxcpath_;
  fs::path names_ = tmp_.path() / "names", pids_ = tmp_.path() / "pids";
  fs::path runs_ = tmp_.path() / "runs", lxcLs_ = tmp_.path() / "lxc-ls";
  std::shared_ptr<ProcessMemory> memory_ = std::make_shared<ProcessMemory>();
};

using RememberedInit = Remembered;

TEST_F(RememberedInit, HoldsWhileTheInitLivesWithItsStartTime) {
  // What changes between two gatherings, and what the second one finds.
  struct Change {
    const char* what;
    std::function<void(Remembered&)> apply;
    bool searched;  // the second gathering reads cgroup.procs again
    int pid;        // 0: no init found
    std::uint64_t ticks;
    int statOpens;
  };
  const Change changes[] = {
      {"nothing", [](Remembered&) {}, false, 101, kFirstTicks, 1},
      {"the container restarted: init 101 gone, a new init 201",
       [](Remembered& t) {
         fs::remove_all(t.proc_ / "101");
         t.init(201, kLaterTicks, "/web");
         t.cgroup("web", "100\n201\n");
       },
       true, 201, kLaterTicks, 1},
      // The check's read, then the search's of the process it found.
      {"the id 101 given again, to a new init with another start time",
       [](Remembered& t) { t.init(101, kLaterTicks, "/web"); }, true, 101, kLaterTicks, 2},
      {"the container stopped: init 101 gone, no process left",
       [](Remembered& t) {
         fs::remove_all(t.proc_ / "101");
         t.cgroup("web", "");
       },
       true, 0, 0, 0},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    fresh();
    cgroup("web", "100\n101\n");

    const Seen first = gather();
    ASSERT_EQ(first.outcome, InitOutcome::kFound);
    EXPECT_EQ(first.pid, 101);
    EXPECT_EQ(first.ticks, kFirstTicks);
    EXPECT_EQ(first.opened("cgroup.procs"), 1);
    EXPECT_EQ(first.opened("status"), 2);  // 100's, then the init's
    EXPECT_EQ(first.opened("stat"), 1);
    EXPECT_EQ(first.asks, 0u);  // a fixed place
    EXPECT_EQ(memory_->Size(), 1u);

    c.apply(*this);
    const Seen second = gather();
    const bool found = c.pid != 0;
    EXPECT_EQ(second.outcome, found ? InitOutcome::kFound : InitOutcome::kNotFound);
    EXPECT_EQ(second.pid, c.pid);
    EXPECT_EQ(second.ticks, c.ticks);
    EXPECT_EQ(second.opened("cgroup.procs") > 0, c.searched);
    EXPECT_EQ(second.opened("status") > 0, c.searched && found);
    EXPECT_EQ(second.opened("stat"), c.statOpens);
    // What the second gathering found is what the memory holds now.
    ProcessMemory::Process held;
    EXPECT_EQ(memory_->InitOf("web", held), found);
    if (found) {
      EXPECT_EQ(held.startTicks, c.ticks);
    }
  }
}

TEST_F(RememberedInit, AContainerThatLeavesTheListingIsForgotten) {
  cgroup("web", "100\n101\n");
  ASSERT_EQ(gather().pid, 101);
  ASSERT_EQ(memory_->Size(), 1u);
  writeFile(names_, "other\n");
  gather();
  EXPECT_EQ(memory_->Size(), 0u);
  ProcessMemory::Process held;
  EXPECT_FALSE(memory_->InitOf("web", held));
  // Listed again: searched afresh.
  writeFile(names_, "web\n");
  const Seen back = gather();
  EXPECT_EQ(back.pid, 101);
  EXPECT_EQ(back.opens.at("cgroup.procs"), 1);
  EXPECT_EQ(memory_->Size(), 1u);
}

// The library listing takes a container whose remembered init lives for
// running without asking its monitor: a table of what happened to the init.
TEST_F(RememberedInit, LivesOnlyWithItsStartTime) {
  struct Case {
    const char* what;
    std::function<void(Remembered&)> apply;
    bool lives;
  };
  const Case cases[] = {
      {"nothing", [](Remembered&) {}, true},
      {"init 101 exited", [](Remembered& t) { fs::remove_all(t.proc_ / "101"); }, false},
      {"the id 101 given again", [](Remembered& t) { t.init(101, kLaterTicks, "/web"); }, false},
      {"its stat no longer makes sense",
       [](Remembered& t) { writeFile(t.proc_ / "101/stat", "101 (init"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    cgroup("web", "100\n101\n");
    ASSERT_EQ(gather().pid, 101);
    c.apply(*this);
    const utils::UniqueFd proc(::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(proc.valid());
    std::string buffer;
    EXPECT_EQ(memory_->InitLives("web", proc.get(), false, proc_.string(), buffer), c.lives);
    EXPECT_FALSE(memory_->InitLives("other", proc.get(), false, proc_.string(), buffer));
  }
}

// lxc.cgroup.dir: no fixed place holds web, so LXC is asked for its init
// and its directory is cut from the init's cgroup; the next gathering
// asks again only when the init or its directory is not the one placed.
TEST_F(Remembered, APlacementByTheInitIsNotAskedAgainWhileTheInitLives) {
  struct Case {
    const char* what;
    std::function<void(Remembered&)> apply;
    std::size_t asks;
    std::string dir;
  };
  const Case cases[] = {
      {"nothing", [](Remembered&) {}, 0, "corvid-test/lxc.payload.web"},
      {"restarted with init 201",
       [](Remembered& t) {
         fs::remove_all(t.proc_ / "101");
         t.init(201, kLaterTicks, "/corvid-test/lxc.payload.web");
         t.cgroup("corvid-test/lxc.payload.web", "201\n");
         writeFile(t.pids_, "NAME PID\nweb 201\n");
       },
       2, "corvid-test/lxc.payload.web"},
      {"the id 101 given again with another start time",
       [](Remembered& t) { t.init(101, kLaterTicks, "/corvid-test/lxc.payload.web"); }, 2,
       "corvid-test/lxc.payload.web"},
      {"the directory removed, the init now elsewhere",
       [](Remembered& t) {
         fs::remove_all(t.root_ / "corvid-test");
         t.init(101, kFirstTicks, "/other/lxc.payload.web");
         t.cgroup("other/lxc.payload.web", "101\n");
       },
       2, "other/lxc.payload.web"},
      // An administrator moved the live init; the directory LXC made stays
      // the container's while it exists.
      {"the init moved to another cgroup, its directory still there",
       [](Remembered& t) {
         t.init(101, kFirstTicks, "/other/lxc.payload.web");
         t.cgroup("other/lxc.payload.web", "101\n");
       },
       0, "corvid-test/lxc.payload.web"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    cgroup("corvid-test/lxc.payload.web", "101\n");

    const Seen first = gather();
    ASSERT_TRUE(first.placed);
    EXPECT_EQ(first.dir, "corvid-test/lxc.payload.web");
    // liblxc finds no monitor here: lxc-ls -f is asked after it.
    EXPECT_EQ(first.asks, 2u);
    EXPECT_EQ(first.pid, 101);
    EXPECT_EQ(first.opens.at("stat"), 1);  // the finder's read serves the init's check

    c.apply(*this);
    const Seen second = gather();
    EXPECT_TRUE(second.placed);
    EXPECT_EQ(second.dir, c.dir);
    EXPECT_EQ(second.asks, c.asks);
    EXPECT_EQ(second.opened("stat"), 1) << "one read of stat per gathering";
    if (c.asks == 0) {
      EXPECT_EQ(second.opened("cgroup.procs"), 0);
    }
  }
}

TEST_F(Remembered, APlacementOfAContainerThatLeavesTheListingIsAskedAgain) {
  cgroup("corvid-test/lxc.payload.web", "101\n");
  ASSERT_EQ(gather().asks, 2u);
  ASSERT_EQ(gather().asks, 0u);
  writeFile(names_, "other\n");
  gather();
  ProcessMemory::Placement held;
  EXPECT_FALSE(memory_->PlacementOf("web", held));
  writeFile(names_, "web\n");
  const Seen back = gather();
  EXPECT_TRUE(back.placed);
  EXPECT_EQ(back.asks, 2u);
}

// Gatherings that overlap share one memory (run under ThreadSanitizer).
TEST_F(Remembered, OverlappingGatheringsShareTheMemory) {
  cgroup("web", "100\n101\n");
  const auto gatherings = [&] {
    for (int i = 0; i < 20; ++i) {
      Lxc reader(root_.string(), lxcLs_.string());
      reader.SetProcRoot(proc_.string());
      reader.SetLxcPaths({lxcpath_.string()});
      reader.SetMemory(memory_);
      ASSERT_FALSE(reader.ListOnce(utils::kNoDeadline));
      ContainerProcesses processes(reader);
      const ContainerProcesses::Init init = processes.InitOf(*ContainerName::Check("web"));
      ASSERT_EQ(init.outcome, InitOutcome::kFound);
      EXPECT_EQ(init.process->pid, 101);
    }
  };
  std::thread other(gatherings);
  gatherings();
  other.join();
  EXPECT_EQ(memory_->Size(), 1u);
}

}  // namespace
}  // namespace corvid::lxc

namespace corvid::lxc {
namespace {

// More containers than ContainerProcesses holds open: the inits past the
// held ones are named by their id below /proc, and every read through them
// (stat, ns/net, net/dev) gives that process's own file, in the gathering
// that searched them and in the next that took them from the memory; once
// such a process has exited its reads fail as not found.
TEST(ProcessesPastTheHeldOnes, ReadTheirOwnFilesByTheirId) {
  namespace fs = std::filesystem;
  testing_util::TempDir tmp;
  const fs::path root = tmp.path() / "cgroup", proc = tmp.path() / "proc";
  const fs::path lxcLs = tmp.path() / "lxc-ls";
  const int n = static_cast<int>(ContainerProcesses::kHeldProcesses) + 3;
  std::string names;
  for (int i = 0; i < n; ++i) {
    const std::string name = "c" + std::to_string(i);
    const int pid = 1000 + i;
    names += name + "\n";
    testing_util::writeFile(root / name / "cgroup.procs", std::to_string(pid) + "\n");
    testing_util::writeFile(root / name / "cpu.stat", "usage_usec 1\n");
    const fs::path dir = proc / std::to_string(pid);
    testing_util::writeFile(dir / "status", status(pid, 1));
    testing_util::writeFile(dir / "stat", testing_support::FakePidStat(pid, 100 + i));
    testing_util::writeFile(dir / "ns/net", "");
    testing_util::writeFile(
        dir / "net/dev",
        "Inter-|   Receive |  Transmit\n face |bytes packets|bytes packets\n  eth0: " +
            std::to_string(i) + " 0 0 0 0 0 0 0 " + std::to_string(7 * i) + " 0 0 0 0 0 0 0\n");
  }
  testing_util::writeFile(tmp.path() / "names", names);
  testing_util::writeFile(lxcLs, "#!/bin/sh\ncat '" + (tmp.path() / "names").string() + "'\n");
  fs::permissions(lxcLs, fs::perms::owner_all);
  auto memory = std::make_shared<ProcessMemory>();

  for (const char* gathering : {"searched", "remembered"}) {
    SCOPED_TRACE(gathering);
    Lxc reader(root.string(), lxcLs.string());
    reader.SetProcRoot(proc.string());
    reader.SetMemory(memory);
    ASSERT_FALSE(reader.ListOnce(utils::kNoDeadline));
    ContainerProcesses processes(reader);
    std::string buffer, full;
    std::vector<NetDevice> devices;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      const std::string text = "c" + std::to_string(i);  // the name views it
      const ContainerName name = *ContainerName::Check(text);
      const ContainerProcesses::Init init = processes.InitOf(name);
      ASSERT_EQ(init.outcome, InitOutcome::kFound) << init.why;
      EXPECT_EQ(init.process->pid, 1000 + i);
      EXPECT_EQ(init.process->fd.valid(), i < static_cast<int>(ContainerProcesses::kHeldProcesses));
      std::uint64_t ticks = 0;
      EXPECT_FALSE(processes.StartTicks(name, ticks));
      EXPECT_EQ(ticks, static_cast<std::uint64_t>(100 + i));
      NamespaceId ns;
      ASSERT_FALSE(ReadNetNamespace(*init.process, ns));
      struct stat st {};
      ASSERT_EQ(::stat((proc / std::to_string(1000 + i) / "ns/net").c_str(), &st), 0);
      EXPECT_EQ(ns.ino, st.st_ino);
      ASSERT_FALSE(ReadNetDev(*init.process, buffer, devices, full));
      EXPECT_EQ(full, (proc / std::to_string(1000 + i) / "net/dev").string());
      ASSERT_EQ(devices.size(), 1u);
      EXPECT_EQ(devices[0].ReceiveBytes, static_cast<std::uint64_t>(i));
      EXPECT_EQ(devices[0].TransmitBytes, static_cast<std::uint64_t>(7 * i));
    }
    // The last init exits: its reads by id fail as its own directory's would.
    if (std::string(gathering) == "remembered") {
      const std::string text = "c" + std::to_string(n - 1);
      const ContainerName last = *ContainerName::Check(text);
      const ContainerProcesses::Init init = processes.InitOf(last);
      ASSERT_EQ(init.outcome, InitOutcome::kFound);
      fs::remove_all(proc / std::to_string(1000 + n - 1));
      NamespaceId ns;
      EXPECT_TRUE(ReadNetNamespace(*init.process, ns).Is(utils::ErrorCode::kNotFound));
      EXPECT_TRUE(ReadNetDev(*init.process, buffer, devices, full).Is(utils::ErrorCode::kNotFound));
    }
  }
}

}  // namespace
}  // namespace corvid::lxc
