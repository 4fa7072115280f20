// What the operator meets: the command line, the configuration file, the
// switch from console to log file, the rotating log (refused through a
// symbolic link, and its directory removed under it) and the optional
// process metrics.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the real corvid program once or more per test through Exporter and judges it by its exit
// status, its output streams, its HTTP answers and its log file. Tests that need a running server
// wait for WaitReady before they use the port or read the log. Tests of a start that must fail
// call Wait instead and then compare the status and standard error. LogConfig builds a log section
// that points at corvid.log in the test's own TempDir, so the tests share no log, although two
// runs inside one test may.
std::string LogConfig(const TempDir& dir, const std::string& level = "debug",
                      const std::string& maxSize = "10MB") {
  return "log:\n  level: " + level + "\n  log_path: " + (dir.path() / "corvid.log").string() +
         "\n  max_size: " + maxSize + "\n  max_age: 168h\n";
}

TEST(OperatorE2E, ConfigurationFileSetsAddressPortPathAndLogging) {
  TempDir dir;
  Exporter ex({.config = "address: 127.0.0.1\nport: 0\nmetricsPath: /stats\n" + LogConfig(dir)});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // The file asks for port 0, which lets the system pick a free port, so the number has to be read
  // back from the running process.
  const int port = ex.Port();
  EXPECT_EQ(Request(port, "GET", "/stats")->status, 200);
  // The configured path replaces the default one rather than being served beside it.
  EXPECT_EQ(Request(port, "GET", "/metrics")->status, 404);
  // These two lines are logged before set-up has switched to the log file, so they appear on the
  // console in its level=... msg=... form.
  const std::string console = ex.Stderr();
  EXPECT_THAT(console, HasSubstr("level=info msg=\"Loaded config file from: "));
  EXPECT_THAT(console, HasSubstr("level=info msg=\"CommonConfig file loaded\"\n"));
  // After set-up every line goes to the log file, in the bracketed format.
  EXPECT_THAT(console, Not(HasSubstr("setup prom")));
  const std::string log = ReadFile(dir.path() / "corvid.log");
  // The fraction of a second is optional and the zone may be Z or an offset, so the match does not
  // depend on the clock or time zone of the machine. The source path may have any prefix before
  // internal/server, because that part depends on where the tree was built.
  const std::regex line(
      R"(\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  \[/[^\]]*/internal/server/server\.cpp:\d+\]:  setup prom)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
  // The line must name the port really bound, not the 0 from the file.
  EXPECT_THAT(log, HasSubstr("Server is running on 127.0.0.1:" + std::to_string(port)));
}

TEST(OperatorE2E, BadCommandLinesEndWithOneErrorLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared as a suffix, so other output may come first. The last case gives only the closing
    // hint and leaves the wording of the duration error open.
    std::string stderrEnd;
  } cases[] = {
      {{"--bogus"}, 1, "corvid: error: unknown long flag '--bogus', try --help\n"},
      {{"-c", "a", "-c", "b"}, 1, "corvid: error: flag 'config' cannot be repeated, try --help\n"},
      {{"extra"}, 1, "corvid: error: unexpected extra, try --help\n"},
      {{"--rate_limit_interval=soon"}, 1, "try --help\n"},
  };
  for (const auto& c : cases) {
    Exporter ex({.args = c.args, .writeDefaultConfig = false});
    EXPECT_EQ(ex.Wait(), c.status);
    EXPECT_THAT(ex.Stderr(), ::testing::EndsWith(c.stderrEnd));
    EXPECT_EQ(ex.Stdout(), "");
  }
}

TEST(OperatorE2E, HelpFollowsTheVersionLineAndEndsWithStatusZero) {
  Exporter ex({.args = {"--help"}, .writeDefaultConfig = false});
  EXPECT_EQ(ex.Wait(), 0);
  const std::string err = ex.Stderr();
  const size_t version = err.find("corvid version: 1.0.0");
  const size_t usage = err.find("usage: corvid [<flags>]\n\nFlags:\n  -h, --help");
  ASSERT_NE(version, std::string::npos) << err;
  // npos is the largest size_t, so a missing usage text would pass the comparison below if it were
  // not ruled out here.
  ASSERT_NE(usage, std::string::npos) << err;
  EXPECT_LT(version, usage);
  // Options without a short form are indented by four spaces, the width of "-s, ", so that the
  // long names line up. Where a default is printed, it is part of the expected text.
  for (const char* option :
       {"-s, --scrape_uri=SCRAPE_URI", "    --insecure",
        "-c, --config=\"/etc/vela-exporter/corvid.yaml\"", "    --rate_limit_interval=1s",
        "    --rate_limit_size=100", "    --use_ratelimit", "    --enable-default-prom-reg"}) {
    EXPECT_THAT(err, HasSubstr(option));
  }
  // Options appear in declaration order.
  EXPECT_LT(err.find("--scrape_uri"), err.find("--insecure"));
  // The loop above has shown that each of these names is present, so no find here can return npos
  // and pass as the larger side.
  EXPECT_LT(err.find("--insecure"), err.find("--config"));
  EXPECT_LT(err.find("--config"), err.find("--rate_limit_interval"));
  EXPECT_LT(err.find("--use_ratelimit"), err.find("--enable-default-prom-reg"));
}

TEST(OperatorE2E, ScrapeUriCheckAndOverride) {
  TempDir dir;
  // Both runs use this file, which sets a scrape_uri of its own, so each shows whether the command
  // line takes over from it. The first is refused for its scheme, the second accepted.
  const std::string config = "port: 0\nscrape_uri: http://from-file\n" + LogConfig(dir);
  {
    Exporter ex({.args = {"-s", "ftp://x", "--insecure"}, .config = config});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    const std::string console = ex.Stderr();
    EXPECT_THAT(console,
                HasSubstr("level=warning msg=\"Invalid scrape uri: unsupported scheme: ftp\"\n"));
    EXPECT_THAT(console, HasSubstr("level=warning msg=\"Use default scrape uri: \"\n"));
    EXPECT_THAT(console, HasSubstr("level=warning msg=\"Insecure mode enabled, this is not "
                                   "recommended for production use.\"\n"));
    // Waiting for a start-up line first keeps the absence check below from passing merely because
    // the file is still empty.
    ASSERT_TRUE(WaitForFileText(dir.path() / "corvid.log", "Runing  corvid"));
    EXPECT_THAT(ReadFile(dir.path() / "corvid.log"),
                Not(HasSubstr("Using command-line parameters")));
  }
  {
    Exporter ex({.args = {"-s", "http://x"}, .config = config});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    EXPECT_THAT(ex.Stderr(), Not(HasSubstr("Invalid scrape uri")));
    // The first run, which used the same log path, was shown not to have written this line, so a
    // match can only come from this run.
    EXPECT_TRUE(WaitForFileText(dir.path() / "corvid.log",
                                "Using command-line parameters to override configuration "
                                "parameters"));
  }
}

TEST(OperatorE2E, ALogSectionWithoutValuesEndsStartUp) {
  // A log key with nothing under it is null in YAML. Leaving out max_size alone does not end the
  // start: the test of the removed log directory does so and still runs.
  Exporter ex({.config = "port: 0\nlog:\n"});
  EXPECT_EQ(ex.Wait(), 1);
  const std::string err = ex.Stderr();
  EXPECT_THAT(err, HasSubstr("level=error msg=\"Parsing log size failed: "));
  EXPECT_THAT(err, HasSubstr("level=error msg=\"SetUp error: "));
  EXPECT_EQ(ex.Stdout(), "");
}

TEST(OperatorE2E, LevelWarnKeepsInfoOutAndUnknownLevelsWarn) {
  TempDir dir;
  {
    Exporter ex({.config = "port: 0\n" + LogConfig(dir, "WARN")});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    ASSERT_EQ(Request(ex.Port(), "GET", "/metrics")->status, 200);
    // This message passes the WARN filter, so its arrival proves that the file is being written
    // before the absence of INFO lines is checked.
    ASSERT_TRUE(WaitForFileText(dir.path() / "corvid.log", "No container found"));
    EXPECT_THAT(ReadFile(dir.path() / "corvid.log"), Not(HasSubstr("[INFO]")));
  }
  TempDir dir2;
  // The name "warning" is not accepted, while "WARN" above is. The run still starts and reports in
  // its log that it falls back to warn.
  Exporter ex({.config = "port: 0\n" + LogConfig(dir2, "warning")});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const std::string log = ReadFile(dir2.path() / "corvid.log");
  EXPECT_THAT(log, HasSubstr("unknown log level: warning, use default level: warn\n"));
  EXPECT_THAT(log, HasSubstr("support level is [debug,info,warn]\n"));
}

TEST(OperatorE2E, TheLogFileRotatesBySize) {
  TempDir dir;
  Exporter ex({.config = "port: 0\n" + LogConfig(dir, "debug", "1KB")});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Request(ex.Port(), "GET", "/metrics")->status, 200);
  ex.Signal(SIGTERM);
  // The process must have ended before the files are checked, or a late line could still rotate
  // them.
  ASSERT_EQ(ex.Wait(), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "corvid.log.1"));
  EXPECT_TRUE(fs::exists(dir.path() / "corvid.log.4"));
  // Four old files are kept at most, so a fifth must not appear.
  EXPECT_FALSE(fs::exists(dir.path() / "corvid.log.5"));
  // 1KB counts as 1000 bytes, not 1024. The extra 200 lets a file run over the limit by its last
  // line.
  EXPECT_LE(fs::file_size(dir.path() / "corvid.log.1"), 1000u + 200u);
}

TEST(OperatorE2E, SizesBeyondAnyFileNeverRotate) {
  // Both sizes fit an unsigned 64-bit number but not a signed one, whose maximum is about 9.22e18:
  // 10EB is 1e19 and 15EiB is 15 * 2^60, about 1.73e19. Read as signed, 15EiB would become -2^60,
  // a limit that any file exceeds.
  for (const char* maxSize : {"10EB", "15EiB"}) {
    TempDir dir;
    Exporter ex({.config = "port: 0\n" + LogConfig(dir, "debug", maxSize)});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Request(ex.Port(), "GET", "/metrics")->status, 200);
    ex.Signal(SIGTERM);
    ASSERT_EQ(ex.Wait(), 0) << ex.Stderr();
    EXPECT_FALSE(fs::exists(dir.path() / "corvid.log.1")) << maxSize;
    // Finding a line from set-up and one from the shutdown in the same file shows that it took the
    // log from start to end.
    const std::string log = ReadFile(dir.path() / "corvid.log");
    EXPECT_THAT(log, HasSubstr("corvid sucessfully setup")) << maxSize;
    EXPECT_THAT(log, HasSubstr("Exit exporter server completed")) << maxSize;
  }
}

TEST(OperatorE2E, ProcessAndRuntimeMetricsOnlyWithTheSwitch) {
  for (bool enabled : {false, true}) {
    TempDir dir;
    std::vector<std::string> args;
    if (enabled) args.push_back("--enable-default-prom-reg");
    Exporter ex({.args = args, .config = "port: 0\n" + LogConfig(dir)});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    auto res = Request(ex.Port(), "GET", "/metrics");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    for (const char* family :
         {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
          "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
          "process_resident_memory_bytes", "process_start_time_seconds",
          "process_network_receive_bytes_total", "process_network_transmit_bytes_total",
          "runtime_threads", "runtime_build_info"}) {
      // Comparing with enabled checks both directions: each family is present with the switch and
      // absent without it. The space after the name keeps a longer name with the same beginning
      // from matching.
      EXPECT_EQ(res->body.find("# TYPE " + std::string(family) + " ") != std::string::npos, enabled)
          << family;
    }
    EXPECT_THAT(res->body, HasSubstr("exporter_status 1\n"));
  }
}

// corvid runs as root: a link where the log goes would have it append to
// the file the link names, or create one where the link points.
TEST(OperatorE2E, ASymbolicLinkAtTheLogPathStopsTheStart) {
  const struct {
    const char* name;
    bool targetExists;
  } cases[] = {{"a link to a private file", true}, {"a link to nothing", false}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "private";
    if (c.targetExists) {
      WriteFile(target, "secret\n");
      ::chmod(target.c_str(), 0600);
    }
    const fs::path log = dir.path() / "corvid.log";
    // A link can be made before its target exists, which gives the second case its dangling link.
    fs::create_symlink(target, log);
    Exporter ex({.config = "port: 0\n" + LogConfig(dir)});
    EXPECT_EQ(ex.Wait(), 1) << c.name;
    const std::string reason =
        "log_path " + log.string() + " is a symbolic link, which the log is never written through";
    EXPECT_THAT(ex.Stderr(), HasSubstr("level=error msg=\"SetUp error: " + reason + "\"\n"))
        << c.name;
    // The reason is printed twice: inside the error line checked above and again by itself as the
    // last line.
    EXPECT_THAT(ex.Stderr(), ::testing::EndsWith("\n" + reason + "\n")) << c.name;
    EXPECT_EQ(ex.Stdout(), "") << c.name;
    // An existing target must remain, and a missing one must not have been created through the
    // link.
    EXPECT_EQ(fs::exists(target), c.targetExists) << c.name;
    if (c.targetExists) {
      EXPECT_EQ(ReadFile(target), "secret\n") << c.name;
    }
  }
}

// The log directory removed while corvid runs, and something else put in
// its place so that it cannot be made again: the lines go to standard error
// after one notice, and the log file takes them again once the directory is
// back, saying where the others went.
TEST(OperatorE2E, ARemovedLogDirectoryLosesNoLine) {
  TempDir dir;
  // The log gets a directory of its own below the TempDir, so that it can be removed without the
  // rest. The test does not create it; corvid does at start-up.
  const fs::path logs = dir.path() / "logs";
  const fs::path log = logs / "corvid.log";
  Exporter ex({.config = "port: 0\nlog:\n  level: debug\n  log_path: " + log.string() + "\n"});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  ASSERT_TRUE(WaitForFileText(log, "Runing  corvid"));
  // Removing an open file does not make writes to it fail, so corvid can notice the loss only by
  // checking the file's name.
  fs::remove_all(logs);
  // A plain file under the directory's name makes the path fail with "not a directory", and keeps
  // even root from creating the directory again.
  WriteFile(logs, "");
  // Past the spacing of the checks of the file's name, so that the first
  // line of the scrape checks it.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Request(ex.Port(), "GET", "/metrics")->status, 200);
  ASSERT_TRUE(WaitForFileText(ex.Dir() / "stderr", "No container found"));
  const std::string console = ex.Stderr();
  EXPECT_EQ(LinesWith(console, "Failed to write to log").size(), 1u) << console;
  EXPECT_THAT(console, HasSubstr("Failed to write to log, stat " + log.string() +
                                 ": not a directory; log lines go to standard error until the "
                                 "log file is back\n"));

  // The plain file has to go first, since a directory cannot be created over it.
  fs::remove(logs);
  fs::create_directory(logs);
  ASSERT_EQ(Request(ex.Port(), "GET", "/metrics")->status, 200);
  ASSERT_TRUE(WaitForFileText(log, "No container found"));
  ex.Signal(SIGTERM);
  ASSERT_EQ(ex.Wait(), 0) << ex.Stderr();
  const std::string file = ReadFile(log);
  EXPECT_THAT(file, HasSubstr("The log file was missing: the lines logged meanwhile went to "
                              "standard error\n"));
  EXPECT_THAT(file, HasSubstr("Exit exporter server completed"));
  // Three scrapes' lines on standard error, one scrape's in the file.
  const std::size_t perScrape = LinesWith(file, "No container found").size();
  // Without this, the next check would also hold for zero lines on both sides. With four
  // collectors logging the message per scrape, it compares 12 with 3 * 4.
  EXPECT_GT(perScrape, 0u);
  EXPECT_EQ(LinesWith(ex.Stderr(), "No container found").size(), 3 * perScrape);
  // Counted again after the shutdown: neither the return to the file nor the last scrape may add a
  // second notice.
  EXPECT_EQ(LinesWith(ex.Stderr(), "Failed to write to log").size(), 1u);
}

}  // namespace
}  // namespace corvid::e2e
