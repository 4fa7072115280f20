/*
 * Checks how a process's start time is worked out: its start in clock ticks comes from a stat
 * line, the boot time from the btime line of the system-wide stat, and the two are joined into
 * seconds since the epoch. The parsers are first run over made-up text, good and bad, and then the
 * readers built for directories run over the real /proc and over a temporary directory.
 */
#include "internal/lxc/start_time.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "pkg/utils/file.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

// A /proc/PID/stat line with `comm` in its parentheses and `start` as field 22.
std::string statLine(std::string_view comm, std::string_view start) {
  // The text after the parentheses begins at field 3, the S, so the 0 before `start` is field 21.
  return "4242 (" + std::string(comm) +
         ") S 1 4242 4242 0 -1 4194560 1234 0 0 0 5 7 0 0 20 0 1 0 " + std::string(start) +
         " 12345678 321 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(StartTimeTest, FindsField22AfterTheLastParenthesis) {
  // A name may itself hold parentheses and spaces: counting from the first ")" of "a) S 1 2 3 (b"
  // would land five fields early and give 0, not 77. The last case is the largest 64-bit value,
  // which must not be taken for an overflow.
  const std::pair<std::string, std::uint64_t> cases[] = {
      {statLine("init", "1234567"), 1234567},
      {statLine("my init", "42"), 42},
      {statLine("a) S 1 2 3 (b", "77"), 77},
      {statLine(")))", "5"), 5},
      {statLine("", "9"), 9},
      {statLine("x", "18446744073709551615"), 18446744073709551615u},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    std::uint64_t got = 1;
    ASSERT_FALSE(parseStartTicks(text, got));
    EXPECT_EQ(got, want);
  }
  // In the last text the parentheses are reversed; counting on from its ")" would still reach a
  // number, 1, at field 22, so a missing number is not what makes it fail.
  for (const std::string& bad :
       {std::string("4242 init S 1"), std::string("4242 (init) S 1 2 3"), statLine("init", "x"),
        statLine("init", "-5"), std::string("4242 ) init ( S") + statLine("", "1").substr(8)}) {
    // Starts at 1 so that the check for 0 below shows that a failed parse clears the output.
    std::uint64_t got = 1;
    const utils::Error err = parseStartTicks(bad, got);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "invalid stat format");
    EXPECT_EQ(got, 0u);
  }
}

TEST(StartTimeTest, BootTime) {
  const std::string stat =
      "cpu  1 2 3 4 5 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\nintr 12 0 0\nctxt 99\n"
      "btime 1767225600\nprocesses 123\nprocs_running 1\n";
  std::uint64_t btime = 0;
  ASSERT_FALSE(parseBootTime(stat, btime));
  EXPECT_EQ(btime, 1767225600u);
  // A bare "btime" with no space after it counts as no line at all, while a value that is not one
  // whole number makes the line invalid.
  const std::pair<std::string, const char*> bad[] = {
      {"cpu 1 2\nctxt 99\n", "no btime line"},
      {"btime\n", "no btime line"},
      {"btime x\n", "invalid btime line"},
      {"btime 1 2\n", "invalid btime line"},
  };
  for (const auto& [text, error] : bad) {
    btime = 1;
    const utils::Error err = parseBootTime(text, btime);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), error);
    EXPECT_EQ(btime, 0u);
  }
  // 12345 ticks at 100 a second are 123.45 s after boot.
  EXPECT_DOUBLE_EQ(StartTimeSeconds(1767225600, 12345, 100), 1767225723.45);
  EXPECT_DOUBLE_EQ(StartTimeSeconds(1767225600, 0, 100), 1767225600.0);
}

// The kernel's own files: this process started after boot and before now.
TEST(StartTimeTest, ReadsTheKernelsFiles) {
  const utils::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(proc.valid());
  ASSERT_TRUE(IsKernelDirectory(proc.get()));
  ProcessDir self;
  ASSERT_FALSE(OpenProcessDir(proc.get(), true, "/proc", ::getpid(), self));
  std::string buffer;
  std::uint64_t btime = 0, ticks = 0;
  ASSERT_FALSE(ReadBootTime(proc.get(), true, "/proc", buffer, btime));
  ASSERT_FALSE(ReadStartTicks(self, buffer, ticks));
  // The ticks count from boot in units of _SC_CLK_TCK, so the rate is asked of the system, not
  // assumed to be 100.
  const double start = StartTimeSeconds(btime, ticks, ::sysconf(_SC_CLK_TCK));
  const double now = static_cast<double>(::time(nullptr));
  EXPECT_GT(btime, 0u);
  EXPECT_GE(start, static_cast<double>(btime));
  // btime is whole seconds, cut off: the start may seem up to a second late.
  EXPECT_LE(start, now + 1);

  testing_util::TempDir tmp;
  testing_util::writeFile(tmp.path() / "stat", "cpu 1\n");
  const utils::UniqueFd fake(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A stat without btime fails with the parser's message behind the path of the file read.
  const utils::Error err = ReadBootTime(fake.get(), false, tmp.path().string(), buffer, btime);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), tmp.path().string() + "/stat: no btime line");
}

}  // namespace
}  // namespace corvid::lxc
