#include "internal/lxc/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/lxc/lxc.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;
using Names = std::vector<std::string>;

// True when `pid` has ended: no such process, or one that is only waiting to
// be reaped by whoever inherited it.
bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {  // killing takes effect a moment later
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
      return true;
    ::usleep(10'000);
  }
  return false;
}

// Each test gets a temporary directory with a bin/ folder on PATH, and runs
// with the temporary directory as working directory.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* p = std::getenv("PATH")) savedPath_ = p;
    savedCwd_ = fs::current_path();
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    fs::current_path(tmp_.path());
    // The fakes need the system's tools.
    setPath(bin_.string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    fs::current_path(savedCwd_);
    if (savedPath_) {
      ::setenv("PATH", savedPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  static void setPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }

  // Writes an executable shell script named lxc-ls into `dir`.
  static fs::path fake(const fs::path& dir, const std::string& body, const char* name = "lxc-ls") {
    const fs::path path = dir / name;
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
  }
  fs::path fake(const std::string& body) { return fake(bin_, body); }

  utils::Error list(Names& names, std::chrono::milliseconds timeout = 30s,
                    utils::Deadline deadline = utils::kNoDeadline) {
    Lxc reader("/nonexistent-root/", "lxc-ls", timeout);
    return LxcTestPeer::list(reader, names, deadline);
  }

  // The pids the fake wrote, one per line, to `file`.
  static std::vector<pid_t> pids(const fs::path& file) {
    std::vector<pid_t> out;
    std::istringstream in(readFile(file.string()));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  TempDir tmp_;
  fs::path bin_;

 private:
  std::optional<std::string> savedPath_;
  fs::path savedCwd_;
};

TEST_F(Listing, SplitsOutputOnWhiteSpaceInPrintedOrder) {
  struct Case {
    const char* name;
    const char* script;
    Names want;
  } cases[] = {
      {"one per line", "printf 'c1\\nc2\\n'", {"c1", "c2"}},
      {"columns", "printf 'c1 c2\\tc3\\n'", {"c1", "c2", "c3"}},
      {"duplicates kept, not sorted", "printf 'web\\ndb\\nweb\\n'", {"web", "db", "web"}},
      {"no trailing newline", "printf '  zeta\\talpha'", {"zeta", "alpha"}},
      {"white space only", "printf '  \\n\\t\\n'", {}},
      {"nothing", "true", {}},
  };
  for (const auto& c : cases) {
    fake(c.script);
    Names names = {"stale"};
    const utils::Error err = list(names);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(names, c.want) << c.name;
  }
}

TEST_F(Listing, RunsWithTheSingleArgumentEnvironmentAndWorkingDirectory) {
  fake("printf '%s:%s\\n' \"$#\" \"$1\"; echo \"$CORVID_LISTING_MARK\"; pwd; echo oops >&2");
  ::setenv("CORVID_LISTING_MARK", "mark-42", 1);
  Names names;
  ASSERT_FALSE(list(names));
  ::unsetenv("CORVID_LISTING_MARK");
  EXPECT_EQ(names, (Names{"1:--running", "mark-42", fs::current_path().string()}));
}

TEST_F(Listing, UpdateKeepsTheNamesOfTheLastSuccessfulListing) {
  // Only the fakes: once the fake is removed, no lxc-ls installed on the
  // host may be found instead.
  setPath(bin_.string());
  Lxc reader("/nonexistent-root/", "lxc-ls", 5s);
  EXPECT_TRUE(reader.GetContainerNameAll().empty());
  fake("echo c1 c2");
  EXPECT_FALSE(reader.UpdateContainerNameAll());
  EXPECT_EQ(reader.GetContainerNameAll(), (Names{"c1", "c2"}));
  fake("echo c3; exit 1");
  EXPECT_EQ(reader.UpdateContainerNameAll().Message(), "lxc-ls: exit status 1");
  EXPECT_EQ(reader.GetContainerNameAll(), (Names{"c1", "c2"}));
  // No lxc-ls at all: the search path holds only the empty fake directory, as
  // the host may have a real lxc-ls in /usr/bin.
  fs::remove(bin_ / "lxc-ls");
  setPath(bin_.string());
  EXPECT_EQ(reader.UpdateContainerNameAll().Message(),
            "lxc-ls: executable file not found in $PATH");
  EXPECT_EQ(reader.GetContainerNameAll(), (Names{"c1", "c2"}));
  setPath(bin_.string() + ":/usr/bin:/bin");
  fake("echo");
  EXPECT_FALSE(reader.UpdateContainerNameAll());
  EXPECT_TRUE(reader.GetContainerNameAll().empty());
}

TEST_F(Listing, FailuresGiveNoNames) {
  struct Case {
    const char* name;
    const char* script;
    std::string err;
  } cases[] = {
      {"non-zero exit", "echo c1; exit 3", "lxc-ls: exit status 3"},
      {"killed by a signal", "echo c1; kill -9 $$", "lxc-ls: killed by signal SIGKILL"},
      {"ended by SIGTERM", "echo c1; kill -TERM $$", "lxc-ls: killed by signal SIGTERM"},
  };
  for (const auto& c : cases) {
    fake(c.script);
    Names names = {"stale"};
    EXPECT_EQ(list(names).Message(), c.err) << c.name;
    EXPECT_TRUE(names.empty()) << c.name;
  }
}

TEST_F(Listing, ProgramLookup) {
  const fs::path other = tmp_.path() / "other";
  fs::create_directories(other);

  Names names;
  setPath(bin_.string());
  EXPECT_EQ(list(names).Message(), "lxc-ls: executable file not found in $PATH");

  // Not executable, or a directory: skipped in favour of a later entry.
  writeFile(bin_ / "lxc-ls", "#!/bin/sh\necho wrong\n");
  fake(other, "echo right");
  setPath(bin_.string() + ":" + other.string());
  ASSERT_FALSE(list(names));
  EXPECT_EQ(names, Names{"right"});
  fs::remove(bin_ / "lxc-ls");
  fs::create_directories(bin_ / "lxc-ls");
  ASSERT_FALSE(list(names));
  EXPECT_EQ(names, Names{"right"});

  // An empty PATH has no directories.
  setPath("");
  EXPECT_EQ(list(names).Message(), "lxc-ls: executable file not found in $PATH");
  ::unsetenv("PATH");
  EXPECT_EQ(list(names).Message(), "lxc-ls: executable file not found in $PATH");
}

// Each cause names what the operator has to look at: the file and the
// system's reason when the program cannot be run, its status or signal when
// it ran, and the limit when corvid ended it.
TEST_F(Listing, CausesSayWhatToFix) {
  const fs::path other = tmp_.path() / "other";
  fs::create_directories(other);
  const fs::path interpreter = tmp_.path() / "interpreter";
  writeFile(interpreter, "");
  fs::permissions(interpreter, fs::perms::owner_read | fs::perms::owner_write);
  const std::string bin = bin_.string();
  const auto chmodFake = [this](fs::perms perms) { fs::permissions(bin_ / "lxc-ls", perms); };
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string err;
    std::chrono::milliseconds timeout;
  } cases[] = {
      {"missing from PATH", [] {}, "lxc-ls: executable file not found in $PATH", 30s},
      {"there but not executable",
       [&] {
         fake("echo c1");
         chmodFake(fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       },
       "start " + bin + "/lxc-ls: permission denied", 30s},
      {"a directory", [&] { fs::create_directories(bin_ / "lxc-ls"); },
       "start " + bin + "/lxc-ls: is a directory", 30s},
      {"not executable, a later entry has it",
       [&] {
         fake("echo wrong");
         chmodFake(fs::perms::owner_read);
         fake(other, "echo c1; exit 4");
       },
       "lxc-ls: exit status 4", 30s},
      {"the interpreter of the script missing",
       [&] {
         writeFile(bin_ / "lxc-ls", "#!/nonexistent/sh\necho c1\n");
         chmodFake(fs::perms::owner_all);
       },
       "start " + bin + "/lxc-ls: interpreter /nonexistent/sh: no such file or directory", 30s},
      {"the interpreter of the script not executable",
       [&] {
         writeFile(bin_ / "lxc-ls", "#! " + interpreter.string() + " -e\necho c1\n");
         chmodFake(fs::perms::owner_all);
       },
       "start " + bin + "/lxc-ls: interpreter " + interpreter.string() + ": permission denied",
       30s},
      {"exit status", [&] { fake("echo c1; exit 3"); }, "lxc-ls: exit status 3", 30s},
      {"killed by a signal", [&] { fake("echo c1; kill -KILL $$"); },
       "lxc-ls: killed by signal SIGKILL", 30s},
      {"no exit in time", [&] { fake("echo c1; exec /bin/sleep 30"); },
       "lxc-ls: no exit after 300ms, killed", 300ms},
      {"output left open", [&] { fake("/bin/sleep 30 & echo c1"); },
       "lxc-ls: output still open after exit, killed what holds it", 30s},
  };
  for (const Case& c : cases) {
    fs::remove_all(bin_ / "lxc-ls");
    fs::remove_all(other / "lxc-ls");
    // Only the fake directories: no lxc-ls of the host may stand in.
    setPath(bin + ":" + other.string());
    c.setUp();
    Names names = {"stale"};
    EXPECT_EQ(list(names, c.timeout).Message(), c.err) << c.name;
    EXPECT_TRUE(names.empty()) << c.name;
  }
}

TEST_F(Listing, MatchReachedOnlyThroughARelativeEntryIsRefused) {
  fake(tmp_.path(), "echo from-cwd");  // ./lxc-ls
  fake(bin_, "echo from-bin");         // bin/lxc-ls
  Names names = {"stale"};
  for (std::string path : {"bin", "./bin", ":/nonexistent", "/nonexistent::", "."}) {
    setPath(path);
    const utils::Error err = list(names);
    ASSERT_TRUE(err) << path;
    EXPECT_NE(err.Message().find("relative PATH entry"), std::string::npos) << err.Message();
    EXPECT_TRUE(names.empty());
  }
  // With an absolute entry that has it too, the absolute one is run.
  const fs::path abs = tmp_.path() / "abs";
  fs::create_directories(abs);
  fake(abs, "echo from-abs");
  setPath("bin::" + abs.string());
  ASSERT_FALSE(list(names));
  EXPECT_EQ(names, Names{"from-abs"});
}

TEST_F(Listing, HangingListingIsKilledAtTheLimitAndReaped) {
  const fs::path pidFile = tmp_.path() / "pid";
  fake("echo $$ > '" + pidFile.string() + "'; echo c1; exec sleep 30");
  Names names = {"stale"};
  const auto start = std::chrono::steady_clock::now();
  const utils::Error err = list(names, 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Message(), "lxc-ls: no exit after 1s, killed");
  EXPECT_TRUE(names.empty());
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  // Reaped: the pid is gone (a zombie would still answer).
  const pid_t pid = std::stoi(readFile(pidFile.string()));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Listing, ClosingTheOutputWithoutExitingIsStillBounded) {
  fake("echo c1; exec >&-; exec sleep 30");
  Names names;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(list(names, 1s).Message(), "lxc-ls: no exit after 1s, killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(Listing, ExitedButOutputHeldOpenByWhatItStartedFails) {
  const fs::path pidFile = tmp_.path() / "pids";
  fake("sleep 30 & echo $! > '" + pidFile.string() + "'; echo c1");
  Names names = {"stale"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(list(names, 10s).Message(),
            "lxc-ls: output still open after exit, killed what holds it");
  // Only a short grace after the exit, not the whole time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(names.empty());
  for (const pid_t pid : pids(pidFile)) EXPECT_TRUE(gone(pid)) << pid;
}

// Runs in a process group of its own, which it leads.
TEST_F(Listing, RunsAsTheLeaderOfItsOwnProcessGroup) {
  fake("echo $$; cut -d' ' -f5 /proc/$$/stat");
  Names names;
  ASSERT_FALSE(list(names));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], names[1]);
  EXPECT_NE(names[1], std::to_string(::getpgrp()));
}

TEST_F(Listing, WhatTheListingStartedEndsWithIt) {
  const fs::path pidFile = tmp_.path() / "pids";
  const std::string record = " echo $! >> '" + pidFile.string() + "';";
  struct Case {
    const char* name;
    std::string script;
    std::string err;
    std::size_t started;
  } cases[] = {
      // Succeeds, but leaves processes behind that do not hold the output,
      // one of them a grandchild whose parent is gone.
      {"success",
       "sleep 30 >/dev/null &" + record + " (sleep 30 >/dev/null &" + record + ") ; echo c1", "",
       2},
      {"failure", "sleep 30 >/dev/null &" + record + " exit 3", "lxc-ls: exit status 3", 1},
      {"time limit", "sleep 30 >/dev/null &" + record + " sleep 30",
       "lxc-ls: no exit after 1s, killed", 1},
  };
  for (const Case& c : cases) {
    fs::remove(pidFile);
    fake(c.script);
    Names names;
    EXPECT_EQ(list(names, 1s).Message(), c.err) << c.name;
    const std::vector<pid_t> started = pids(pidFile);
    ASSERT_EQ(started.size(), c.started) << c.name;
    for (const pid_t pid : started) EXPECT_TRUE(gone(pid)) << c.name << " " << pid;
  }
}

TEST_F(Listing, DeadlineEndsTheRunWhenItComesBeforeTheTimeLimit) {
  const fs::path pidFile = tmp_.path() / "pids";
  fake("echo $$ >> '" + pidFile.string() + "'; sleep 30 &  echo $! >> '" + pidFile.string() +
       "'; echo c1; wait");
  Names names = {"stale"};
  const auto start = std::chrono::steady_clock::now();
  const utils::Error err = list(names, 30s, start + 700ms);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.Message(), "lxc-ls: no exit by the scrape deadline, killed");
  EXPECT_TRUE(names.empty());
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 3s);
  const std::vector<pid_t> started = pids(pidFile);
  ASSERT_EQ(started.size(), 2u);
  for (const pid_t pid : started) EXPECT_TRUE(gone(pid)) << pid;

  // A later time limit does not matter, an earlier one still does.
  fake("sleep 30");
  EXPECT_EQ(list(names, 300ms, std::chrono::steady_clock::now() + 20s).Message(),
            "lxc-ls: no exit after 300ms, killed");
}

TEST_F(Listing, PassedDeadlineStartsNothing) {
  const fs::path ran = tmp_.path() / "ran";
  fake("touch '" + ran.string() + "'; echo c1");
  Names names = {"stale"};
  EXPECT_EQ(list(names, 30s, std::chrono::steady_clock::now()).Message(),
            "lxc-ls: not started, the scrape deadline has passed");
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(Listing, LostExitStatusIsAFailure) {
  // With SIGCHLD ignored the kernel reaps the child itself and its status is
  // unknown: that must not pass for success.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old);
  fake("echo c1; exit 1");
  Names names = {"stale"};
  const utils::Error err = list(names);
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(err.Message(), "wait for lxc-ls: no child processes");
  EXPECT_TRUE(names.empty());
}

TEST_F(Listing, LargeOutputIsReadWhileTheChildRuns) {
  fake("seq 1 200000");  // about 1.3 MB, far beyond a pipe's buffer
  Names names;
  const utils::Error err = list(names, 10s);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(names.size(), 200000u);
  EXPECT_EQ(names.front(), "1");
  EXPECT_EQ(names[99999], "100000");
  EXPECT_EQ(names.back(), "200000");
}

TEST_F(Listing, OutputIsReadUpToTheLimitAndNoFurther) {
  // Each fake writes its pid first; the writer past the limit is ended and
  // reaped, and never more than the limit and one byte is kept.
  const fs::path pidFile = tmp_.path() / "pids";
  const std::string record = "echo $$ >> '" + pidFile.string() + "'; ";
  const std::string limit = std::to_string(kMaxListingOutput);
  const std::string over = "lxc-ls: output over 2 MiB, killed";
  struct Case {
    const char* name;
    std::string script;
    std::string err;  // empty: the listing succeeds
  } cases[] = {
      {"exactly the limit", "yes c | head -c " + limit, ""},
      {"one byte more", "{ yes c | head -c " + limit + "; printf x; }", over},
      {"one name larger than the limit", "head -c 3000000 /dev/zero | tr '\\0' a", over},
      // Writes lines until it is ended, in a loop of the shell itself.
      {"endless", "exec sh -c 'l=$(printf %4095s | tr \" \" x); while :; do echo \"$l\"; done'",
       over},
  };
  for (const Case& c : cases) {
    fs::remove(pidFile);
    fake(record + c.script);
    std::string out;
    const utils::Error err = RunListing("lxc-ls", 20s, utils::kNoDeadline, out);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_LE(out.capacity(), 2 * kMaxListingOutput) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(out.size(), kMaxListingOutput) << c.name;
    } else {
      EXPECT_TRUE(out.empty()) << c.name;
    }
    const std::vector<pid_t> started = pids(pidFile);
    ASSERT_EQ(started.size(), 1u) << c.name;
    EXPECT_EQ(::kill(started[0], 0), -1) << c.name << ": not reaped";
    EXPECT_EQ(errno, ESRCH) << c.name;
  }
  // Through the reader: no names, the cause given.
  fake("yes c | head -c " + std::to_string(kMaxListingOutput + 1));
  Names names = {"stale"};
  EXPECT_EQ(list(names).Message(), over);
  EXPECT_TRUE(names.empty());
}

TEST_F(Listing, ChildGetsOnlyNullStdinItsPipeAndNullStderr) {
  // A descriptor of ours without close-on-exec, at a number no shell uses.
  const int leak = ::open("/dev/zero", O_RDONLY);
  ASSERT_GE(leak, 0);
  ASSERT_EQ(::dup2(leak, 77), 77);
  ::close(leak);
  // find replaces the shell and prints each of its descriptors with its target.
  const fs::path script = fake("exec find /proc/self/fd/ -mindepth 1 -printf '%f=%l\\n'");
  Names names;
  const utils::Error err = list(names);
  ::close(77);
  ASSERT_FALSE(err) << err.Message();

  std::map<std::string, std::string> fds;
  for (const auto& entry : names) {
    const auto eq = entry.find('=');
    ASSERT_NE(eq, std::string::npos) << entry;
    fds[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  EXPECT_EQ(fds["0"], "/dev/null");
  EXPECT_EQ(fds["1"].rfind("pipe:", 0), 0u) << fds["1"];
  EXPECT_EQ(fds["2"], "/dev/null");
  EXPECT_EQ(fds.count("77"), 0u);
  for (const auto& [fd, target] : fds) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // Only what the shell and find opened: the script, find's way back to
    // the working directory, the directory it reads.
    EXPECT_TRUE(target == script.string() || target == fs::current_path().string() ||
                target.find("/fd") != std::string::npos)
        << fd << " -> " << target;
  }
}

TEST_F(Listing, ChildStartsWithEmptySignalMaskAndDefaultActions) {
  struct sigaction ignore {};
  struct sigaction oldPipe {
  }, oldInt{}, oldTerm{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGTERM, &ignore, &oldTerm);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  // grep replaces the shell, so it reports the state the child started with.
  fake("exec grep -E '^Sig(Blk|Ign):' /proc/self/status");
  Names names;
  const utils::Error err = list(names);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);

  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], "SigBlk:");
  EXPECT_EQ(names[1], "0000000000000000");
  EXPECT_EQ(names[2], "SigIgn:");
  const unsigned long long ignored = std::stoull(names[3], nullptr, 16);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) {
    EXPECT_EQ(ignored & (1ULL << (sig - 1)), 0u) << "signal " << sig << " still ignored";
  }
}

}  // namespace
}  // namespace corvid::lxc
