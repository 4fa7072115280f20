// A host in trouble: a listing that hangs, fails or leaves processes behind,
// statistics files that cannot be the kernel's, a flood of unknown names and
// a log that cannot be written. The scrape must still be answered in time,
// say what went wrong, and leave nothing behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <string>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the exporter as a process against a staged host, scrapes it over HTTP, then judges the
// answer, the log and the processes left over. A test arranges the trouble first (a listing
// script, odd statistics files, a log path), starts the exporter, and waits for it to be ready
// before any request. Scripts write their process ids to a file in a temporary directory, which is
// how a test later finds out whether they are gone. Hosts and directories are declared before the
// exporter that uses them, so they are destroyed after it. Four collectors share one listing per
// scrape, which is why many expected log counts are multiples of four.
constexpr const char* kStats[] = {"cgroup", "cpu", "io", "memory"};

// Matches the family name only at the start of a line and directly before "{", so a HELP or TYPE
// line does not count as a sample. The second test covers the first line of the body, which has no
// newline before it. A sample without labels, such as "exporter_status 1", is not found this way.
bool HasFamily(const std::string& body, const std::string& family) {
  return body.find("\n" + family + "{") != std::string::npos || body.rfind(family + "{", 0) == 0;
}

// The scripts append one id per line and put this path between single quotes, so it must not
// contain one. The file does not exist until a script has run.
std::string Pids(const TempDir& dir) { return (dir.path() / "pids").string(); }

TEST(TroubledHostE2E, HungListingEndsTheScrapeBeforeTheScraperGivesUpAndLeavesNothing) {
  Host host;
  host.AddContainer("c0001", RealisticFiles(1));
  TempDir dir;
  // Prints a name, starts a helper of its own and never ends.
  host.SetListingScript("echo $$ >> '" + Pids(dir) + "'; sleep 1000 & echo $! >> '" + Pids(dir) +
                        "'; echo c0001; wait");
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();

  const auto start = std::chrono::steady_clock::now();
  // The request announces a timeout of 5 s, and the measured time must stay below that same
  // figure, so the exporter has to give up on the listing earlier.
  const auto res =
      Request(ex.Port(), "GET", "/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "5"}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(res);
  EXPECT_LT(took, 5s) << "the scraper would have given up";
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("exporter_status 1\n"));
  for (const char* family : {"lxc_cgroup_info", "lxc_cpu_usage", "lxc_io_usage", "lxc_mem_usage"}) {
    // c0001 exists and its name was printed before the hang, so a missing family shows that the
    // output of an unfinished listing is dropped whole.
    EXPECT_FALSE(HasFamily(res->body, family)) << family;
  }

  // The one listing of the scrape is killed at the deadline, and each family
  // tells so.
  const std::string log = ex.Log();
  for (const char* stat : {"cgroup", "cpu", "io", "memory"}) {
    EXPECT_THAT(log, HasSubstr(std::string("Listing the containers for the ") + stat +
                               " stat failed: lxc-ls: no exit by the scrape deadline, killed"));
  }
  EXPECT_EQ(LinesWith(log, "No container found").size(), 4u);
  const std::vector<pid_t> started = ReadPids(Pids(dir));
  // The shell and its sleep make two ids. A second listing in the same scrape would append two
  // more and give four.
  ASSERT_EQ(started.size(), 2u);
  for (const pid_t pid : started) EXPECT_TRUE(ProcessGone(pid)) << pid;
}

TEST(TroubledHostE2E, StopEndsAListingInFlight) {
  Host host;
  TempDir dir;
  host.SetListingScript("sleep 1000 & echo $! >> '" + Pids(dir) + "'; echo $$ >> '" + Pids(dir) +
                        "'; wait");
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // No header: the scrape could wait 30 s for this listing.
  auto scrape =
      std::async(std::launch::async, [&] { return Request(ex.Port(), "GET", "/metrics"); });
  // The pid file holds a first line once the script runs, and the loop below waits for the second,
  // so that the signal arrives with both processes started and recorded. Should this assertion end
  // the test early, the future is destroyed before the exporter its lambda refers to, and its
  // destructor waits for the request.
  ASSERT_TRUE(WaitForFileText(Pids(dir), "\n", 10s));
  while (ReadPids(Pids(dir)).size() < 2) std::this_thread::sleep_for(10ms);

  const auto start = std::chrono::steady_clock::now();
  ex.Signal(SIGTERM);
  // The wait allows twice the 5 s accepted below, so a stop that takes 7 s still yields its exit
  // status and fails only the check on time.
  EXPECT_EQ(ex.Wait(10s), 0) << ex.Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (const pid_t pid : ReadPids(Pids(dir))) EXPECT_TRUE(ProcessGone(pid)) << pid;
  // The reply is not examined, since the exporter was told to stop while the request was open.
  scrape.wait();
}

TEST(TroubledHostE2E, FailingListingSaysWhyOncePerCollector) {
  TempDir dir;
  const fs::path notExecutable = dir.path() / "interpreter";
  // Without an execute bit the kernel refuses to run the file even for root, so the case holds
  // whichever user runs the test.
  WriteFile(notExecutable, "");
  ::chmod(notExecutable.c_str(), 0644);
  struct Case {
    std::string script;  // the whole program
    // Looked for as a substring. The interpreter cases begin with "/lxc-ls" because the directory
    // before it differs from run to run.
    std::string cause;
  } cases[] = {
      {"#!/bin/sh\necho c1\nexit 3\n", "lxc-ls: exit status 3"},
      {"#!/bin/sh\necho c1\nkill -KILL $$\n", "lxc-ls: killed by signal SIGKILL"},
      // The program is fine; the interpreter it names is what to fix.
      {"#!" + notExecutable.string() + "\n",
       "/lxc-ls: interpreter " + notExecutable.string() + ": permission denied"},
      {"#!/nonexistent/sh\n", "/lxc-ls: interpreter /nonexistent/sh: no such file or directory"},
  };
  for (const Case& c : cases) {
    // A fresh host and exporter for each case keep the log counts below from adding up across
    // cases.
    Host host;
    host.AddContainer("c1", RealisticFiles(1));
    host.SetListingProgram(c.script);
    Exporter ex({.host = &host});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    const auto res = Request(ex.Port(), "GET", "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The first two scripts print c1, which exists, before they fail: the way the program ended
    // outweighs what it printed.
    EXPECT_FALSE(HasFamily(res->body, "lxc_cpu_usage")) << c.cause;
    ASSERT_TRUE(ex.WaitForLog("No container found")) << c.cause;
    const std::string log = ex.Log();
    for (const char* stat : kStats) {
      const auto lines =
          LinesWith(log, std::string("Listing the containers for the ") + stat + " stat failed: ");
      // An assertion rather than an expectation, because the lines after it read lines[0].
      ASSERT_EQ(lines.size(), 1u) << stat << ": " << log;
      EXPECT_THAT(lines[0], HasSubstr("[WARNING]"));
      EXPECT_THAT(lines[0], HasSubstr(c.cause));
    }
    EXPECT_EQ(LinesWith(log, "No container found").size(), 4u);
  }
}

TEST(TroubledHostE2E, ListingThatLeavesAChildBehindStillCountsAndTheChildEnds) {
  Host host;
  host.AddContainer("c1", RealisticFiles(1));
  TempDir dir;
  // The child's output goes to /dev/null, so it does not hold the listing's own output open after
  // the script has printed c1 and exited.
  host.SetListingScript("sleep 1000 >/dev/null 2>&1 & echo $! >> '" + Pids(dir) + "'; echo c1");
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* family : {"lxc_cgroup_info", "lxc_cpu_usage", "lxc_io_usage", "lxc_mem_usage"}) {
    EXPECT_TRUE(HasFamily(res->body, family)) << family;
  }
  const std::vector<pid_t> started = ReadPids(Pids(dir));
  EXPECT_EQ(started.size(), 1u) << "one listing per scrape";
  for (const pid_t pid : started) EXPECT_TRUE(ProcessGone(pid)) << pid;
}

TEST(TroubledHostE2E, FifoAndOversizedStatisticsFilesLeaveOnlyTheirContainerOut) {
  Host host;
  auto fifo = RealisticFiles(1);
  // mkfifo fails on a path that exists, so the regular file is left out here and the FIFO made
  // once AddContainer has created the directory.
  fifo.erase("memory.stat");
  host.AddContainer("fifo", fifo);
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here.
  ASSERT_EQ(::mkfifo((host.CgroupRoot() / "fifo" / "memory.stat").c_str(), 0644), 0);
  auto big = RealisticFiles(2);
  std::string text;
  while (text.size() <= (1u << 20)) text += "anon 1\n";
  // The text is 149797 lines of 7 bytes, 1048579 in all and 3 over 1 MiB. Each line is well
  // formed, so only the size can be the reason to refuse it.
  big["memory.stat"] = text;
  host.AddContainer("big", big);
  host.AddContainer("fine", RealisticFiles(3));
  host.SetListing("fifo\nbig\nfine\n");
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();

  const auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const auto samples = ParseSamples(res->body);
  for (const char* name : {"fifo", "big", "fine"}) {
    // The CPU files of all three containers are sound, so a bad memory.stat must cost a container
    // its memory samples and nothing else.
    EXPECT_TRUE(samples.count(std::string("lxc_cpu_usage{name=\"") + name + "\",type=\"usage\"}"))
        << name;
  }
  EXPECT_TRUE(samples.count("lxc_mem_usage{name=\"fine\",type=\"anon\"}"));
  EXPECT_FALSE(samples.count("lxc_mem_usage{name=\"fifo\",type=\"anon\"}"));
  EXPECT_FALSE(samples.count("lxc_mem_usage{name=\"big\",type=\"anon\"}"));
  const std::string log = ex.Log();
  EXPECT_THAT(log, HasSubstr("Get container fifo memory stat failed: read "
                             "/sys/fs/cgroup/fifo/memory.stat: not a regular file"));
  EXPECT_THAT(log, HasSubstr("Get container big memory stat failed: read "
                             "/sys/fs/cgroup/big/memory.stat: file too large (over 1 MiB)"));
}

TEST(TroubledHostE2E, FloodOfUnknownNamesLogsAtMostAHundredWarningsPerCollector) {
  Host host;
  std::string listing = "..\n";  // an unsafe name counts among the warnings
  for (int i = 0; i < 250; ++i) listing += "ghost" + std::to_string(i) + "\n";
  host.SetListing(listing);
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // Two scrapes show that the limit starts afresh each time: a limit for the whole life of the
  // process would leave 99 lines per collector, not 198.
  for (int scrape = 0; scrape < 2; ++scrape) {
    const auto res = Request(ex.Port(), "GET", "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  ASSERT_TRUE(ex.WaitForLog("of the memory stat left unlogged"));
  const std::string log = ex.Log();
  for (const char* stat : kStats) {
    // Per scrape: one unsafe name and 99 of the 250 unknown ones, then the count.
    const std::string failed = std::string(" ") + stat + " stat failed: container not found";
    EXPECT_EQ(LinesWith(log, failed).size(), 2 * 99u) << stat;
    // The listing causes 251 warnings, one for ".." and 250 for unknown names. With 100 of them
    // logged, 151 remain to be counted.
    EXPECT_EQ(LinesWith(log, std::string("151 more warnings about single containers of the ") +
                                 stat + " stat left unlogged")
                  .size(),
              2u)
        << stat;
  }
  EXPECT_EQ(LinesWith(log, "Skipping container \"..\"").size(), 2 * 4u);
}

TEST(TroubledHostE2E, ListingPastItsLimitFailsWithTheCauseAndEnds) {
  // One that writes without end, and one that prints more than the limit
  // and exits: the listing fails, says why, and its process is gone.
  struct Case {
    const char* name;
    // The endless body writes lines of 4096 bytes, newline included, so 512 of them fill 2 MiB.
    // The other stops at 3000000 bytes, above the 2097152 allowed, and repeats the name of a
    // container that exists, so only the size can make it fail.
    std::string body;
  } cases[] = {
      {"endless", "l=$(printf %4095s | tr ' ' x); while :; do echo \"$l\"; done"},
      {"too much", "yes c0001 | head -c 3000000"},
  };
  for (const Case& c : cases) {
    Host host;
    host.AddContainer("c0001", RealisticFiles(1));
    TempDir dir;
    host.SetListingScript("echo $$ >> '" + Pids(dir) + "'; " + c.body);
    Exporter ex({.host = &host});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    const auto res = Request(ex.Port(), "GET", "/metrics");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_THAT(res->body, HasSubstr("exporter_status 1\n")) << c.name;
    EXPECT_FALSE(HasFamily(res->body, "lxc_cpu_usage")) << c.name;
    const std::string log = ex.Log();
    for (const char* stat : kStats) {
      EXPECT_EQ(LinesWith(log, std::string("Listing the containers for the ") + stat +
                                   " stat failed: lxc-ls: output over 2 MiB, killed")
                    .size(),
                1u)
          << c.name << " " << stat;
    }
    const std::vector<pid_t> started = ReadPids(Pids(dir));
    // Only the shell records its id, so one entry means one listing served all four collectors.
    ASSERT_EQ(started.size(), 1u) << c.name;
    EXPECT_TRUE(ProcessGone(started[0])) << c.name;
  }
}

TEST(TroubledHostE2E, OverlongNameIsSkippedWithAShortLogLine) {
  // A name of 1 MiB, under the listing's limit but far over any container
  // name's, beside a container that is there.
  Host host;
  host.AddContainer("c0001", RealisticFiles(1));
  const std::string overlong(1 << 20, 'a');
  host.SetListing(overlong + "\nc0001\n");
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* family : {"lxc_cgroup_info", "lxc_cpu_usage", "lxc_io_usage", "lxc_mem_usage"}) {
    EXPECT_TRUE(HasFamily(res->body, family)) << family;
  }
  EXPECT_THAT(res->body, Not(HasSubstr("aaaa")));
  ASSERT_TRUE(ex.WaitForLog("Skipping container"));
  const std::string log = ex.Log();
  // The log quotes the first 128 characters and then gives the full length, 1 << 20 = 1048576
  // bytes.
  const std::string skipped = "Skipping container \"" + std::string(128, 'a') +
                              "\"... (1048576 bytes): the name cannot be a cgroup directory";
  EXPECT_EQ(LinesWith(log, skipped).size(), 4u);
  // Every line short, the debug line of the listed names included.
  std::size_t longest = 0;
  for (std::size_t start = 0; start < log.size();) {
    // With no newline left, find returns npos and min cuts it to the log's size, so an unfinished
    // last line is measured too and the loop ends.
    const std::size_t end = std::min(log.find('\n', start), log.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  EXPECT_LT(longest, 1024u);
  // A single full copy of the name would already take 1 MiB, four times this bound.
  EXPECT_LT(log.size(), 256u * 1024);
}

TEST(TroubledHostE2E, ThousandsOfContainersAreAllAnsweredAtAThousandDescriptors) {
  // Three times as many containers as the process may have descriptors.
  constexpr int kContainers = 3000;
  Host host;
  std::string listing;
  for (int i = 0; i < kContainers; ++i) {
    const std::string name = "c" + std::to_string(i);
    host.AddContainer(name, RealisticFiles(i));
    listing += name + "\n";
  }
  host.SetListing(listing);
  Exporter ex({.host = &host, .fileLimit = 1024});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->body, HasSubstr("exporter_status 1\n"));
  const auto samples = ParseSamples(res->body);
  int missing = 0;
  for (int i = 0; i < kContainers; ++i) {
    const std::string name = "{name=\"c" + std::to_string(i) + "\",type=";
    for (const std::string& sample :
         {"lxc_cpu_usage" + name + "\"usage\"}", "lxc_mem_usage" + name + "\"anon\"}"}) {
      // The counter grows only for an absent sample, and just the first five are named, so a broad
      // failure does not print thousands of lines. The total is checked after the loop.
      if (samples.count(sample) == 0 && missing++ < 5) ADD_FAILURE() << sample << " missing";
    }
    // The prefix stops after the closing quote of the name: other labels may follow, yet "c1"
    // cannot match "c10".
    const std::string io = "lxc_io_usage{name=\"c" + std::to_string(i) + "\"";
    const std::string cgroup = "lxc_cgroup_info{name=\"c" + std::to_string(i) + "\"";
    for (const std::string& prefix : {io, cgroup}) {
      // The samples are sorted by key, so if any key starts with the prefix, the first one not
      // less than it does. That avoids a walk through all samples for each container.
      const auto it = samples.lower_bound(prefix);
      if ((it == samples.end() || it->first.rfind(prefix, 0) != 0) && missing++ < 5) {
        ADD_FAILURE() << prefix << "...} missing";
      }
    }
  }
  EXPECT_EQ(missing, 0);
  const std::string log = ex.Log();
  // The streamed part is evaluated only when the check fails, and then there is at least one
  // warning, so front() is not called on an empty list.
  EXPECT_EQ(LinesWith(log, "[WARNING]").size(), 0u) << LinesWith(log, "[WARNING]").front();
}

// Returns only the log section, so callers put the port line before it. A small maxSize forces
// rotation within a few scrapes.
std::string LogConfig(const fs::path& logPath, const std::string& maxSize = "10MB") {
  return "log:\n  level: debug\n  log_path: " + logPath.string() + "\n  max_size: " + maxSize +
         "\n  max_age: 168h\n";
}

TEST(TroubledHostE2E, LineTheLogFileCannotTakeGoesToStandardError) {
  TempDir dir;
  const fs::path logPath = dir.path() / "taken";
  fs::create_directories(logPath);  // a directory where the file should be
  Exporter ex({.config = "port: 0\n" + LogConfig(logPath)});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const std::string console = ex.Stderr();
  const std::string notice =
      "Failed to write to log, open " + logPath.string() + ": is a directory\n";
  // The notice must be followed at once by the log line that could not be written, so the search
  // covers both as one string.
  const size_t at = console.find(notice + "[INFO] ");
  ASSERT_NE(at, std::string::npos) << console;
  const size_t lineEnd = console.find('\n', at + notice.size());
  // Cuts out just that one line, so "setup prom" further down the console cannot satisfy the
  // check.
  EXPECT_THAT(console.substr(at + notice.size(), lineEnd - at - notice.size()),
              HasSubstr("]:  setup prom"));
}

TEST(TroubledHostE2E, RemovedLogDirectoryIsMadeAgain) {
  TempDir dir;
  const fs::path logs = dir.path() / "logs";
  const fs::path logPath = logs / "corvid.log";
  Host host;
  host.AddContainer("c1", RealisticFiles(1));
  host.SetListing("c1\n");
  Exporter ex({.config = "port: 0\n" + LogConfig(logPath, "2KB"), .host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // Waits until the log file has been written, so that the removal below really takes away a file
  // in use.
  ASSERT_TRUE(WaitForFileText(logPath, "Server is running"));
  fs::remove_all(logs);
  // Each scrape logs far more than 2 KB at level debug: the rotation finds
  // the file gone, and the open after it makes the directory again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Request(ex.Port(), "GET", "/metrics"));
  // The file is read by its path, and everything there was removed, so this text can only come
  // from a file made after the removal.
  ASSERT_TRUE(WaitForFileText(logPath, "Get container c1 memory stat: {"));
  EXPECT_TRUE(fs::is_directory(logs));
}

}  // namespace
}  // namespace corvid::e2e
