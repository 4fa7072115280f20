/*
 * Drives the logger through its public calls and compares, mostly byte for byte, what reaches
 * standard error, standard output and a writer held in memory. Console tests call InitDefaultLog,
 * or Init without a writer, and capture the process streams; file tests go through FilePhase,
 * which hands Init a SinkWriter and keeps the Sink it fills. Setting fail on that Sink in the
 * middle of a test makes the output break and recover. The logger's state is global to the
 * process, so the fixture resets it around each test, and tests that loop over several levels
 * reset it again on each pass.
 */
#include "pkg/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvid::logger {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What a test writer received; shared with the test after the logger takes
// ownership of the writer.
struct Sink {
  std::vector<std::string> lines;
  // Counts attempts, including failed ones, so a test can tell a line that was refused from one
  // that was not offered to the writer.
  int calls = 0;
  std::optional<std::string> fail;  // error text to give instead of taking a line
  // The logger reacts differently by code: with kFailed each lost line gets its own notice, while
  // with kNotFound one notice covers all lines until a write succeeds.
  utils::ErrorCode failCode = utils::ErrorCode::kFailed;
  std::string stranded;  // given once by TakeStranded
  int syncs = 0;
};

// Has no lock of its own, so the threaded test also relies on the logger to let one Write run at a
// time.
class SinkWriter : public Writer {
 public:
  explicit SinkWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  utils::Error Write(std::string_view line) override {
    ++sink_->calls;
    // A refused line is not recorded, so lines holds just what the output accepted.
    if (sink_->fail) return utils::Error(sink_->failCode, *sink_->fail);
    // Copies the text, because the view need not outlive the call.
    sink_->lines.emplace_back(line);
    return {};
  }
  // The exchange empties the field, so a second call gives an empty string and the same text can't
  // show up twice in the captured output.
  std::string TakeStranded() override { return std::exchange(sink_->stranded, {}); }
  utils::Error Sync() override {
    ++sink_->syncs;
    if (sink_->fail) return utils::Error(sink_->failCode, *sink_->fail);
    return {};
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Counts how often it is formatted.
struct Counted {
  // A pointer, because the formatter receives the object as const and still has to raise the
  // test's counter.
  int* formats;
};

}  // namespace
}  // namespace corvid::logger

// A specialization of an fmt template can't be declared inside corvid::logger, so both namespaces
// are closed before it and opened again after it. Parsing of the format spec is inherited from the
// string_view formatter.
template <>
struct fmt::formatter<corvid::logger::Counted> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const corvid::logger::Counted& c, Context& ctx) const {
    ++*c.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace corvid::logger {
namespace {

// The pieces of a file line: "[LEVEL] time  [file:line]:  message".
struct FileLine {
  // Holds the text between the brackets, such as WARNING, without the brackets themselves.
  std::string level;
  std::string time;
  std::string file;
  int line = 0;
  // Excludes the newline that ends the line, but keeps one that belonged to the message.
  std::string message;
};

// Empty text is refused, so a caller field such as "a.cpp:" with no number after the colon does
// not parse.
bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 3339 with an optional trimmed fraction and Z or a numeric offset.
bool IsTime(std::string_view t) {
  // The shortest valid form, "2025-03-02T09:30:00Z", has 20 characters. Testing the size first
  // keeps each substr within bounds and leaves at least one character for front() once 19 are
  // removed. Only the shape is checked: a month of 99 would pass.
  if (t.size() < 20 || !IsDigits(t.substr(0, 4)) || t.substr(4, 1) != "-" ||
      !IsDigits(t.substr(5, 2)) || t.substr(7, 1) != "-" || !IsDigits(t.substr(8, 2)) ||
      t.substr(10, 1) != "T" || !IsDigits(t.substr(11, 2)) || t.substr(13, 1) != ":" ||
      !IsDigits(t.substr(14, 2)) || t.substr(16, 1) != ":" || !IsDigits(t.substr(17, 2))) {
    return false;
  }
  t.remove_prefix(19);
  if (t.front() == '.') {
    // n counts the dot too, so 2 to 10 means one to nine digits. For ".5+08:00" n stops at 2 and
    // "+08:00" remains; ".50" is refused because a trimmed fraction can't end in zero.
    std::size_t n = 1;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n < 2 || n > 10 || t[n - 1] == '0') return false;
    t.remove_prefix(n);
  }
  if (t == "Z") return true;
  // If nothing is left after the fraction, the size test fails, so a time without a zone is
  // refused.
  return t.size() == 6 && (t[0] == '+' || t[0] == '-') && IsDigits(t.substr(1, 2)) && t[3] == ':' &&
         IsDigits(t.substr(4, 2));
}

// Returns nullopt unless the whole line has the expected shape, which lets tests detect a torn or
// merged line. The separators are searched from left to right, each from the previous hit, so
// brackets inside the message do no harm. In "[INFO] ..." levelEnd is 5 and the level is the 4
// characters from index 1.
std::optional<FileLine> ParseFileLine(std::string_view s) {
  FileLine out;
  if (!s.starts_with("[") || !s.ends_with("\n")) return std::nullopt;
  const auto levelEnd = s.find("] ");
  // A find that starts at npos gives npos again, so one check after the three searches is enough.
  const auto timeEnd = s.find("  [", levelEnd);
  const auto callerEnd = s.find("]:  ", timeEnd);
  if (levelEnd == s.npos || timeEnd == s.npos || callerEnd == s.npos) return std::nullopt;
  out.level = s.substr(1, levelEnd - 1);
  out.time = s.substr(levelEnd + 2, timeEnd - levelEnd - 2);
  const std::string_view caller = s.substr(timeEnd + 3, callerEnd - timeEnd - 3);
  // Searches from the right because the path itself may contain colons.
  const auto colon = caller.rfind(':');
  if (colon == caller.npos || !IsDigits(caller.substr(colon + 1))) return std::nullopt;
  out.file = caller.substr(0, colon);
  out.line = std::stoi(std::string(caller.substr(colon + 1)));
  // Skips the 4 characters of "]:  " and leaves out the final newline, hence 5 in the length. The
  // newline was checked at the start, so the length can't go below zero, and an empty message
  // gives 0.
  out.message = s.substr(callerEnd + 4, s.size() - callerEnd - 5);
  if (!IsTime(out.time)) return std::nullopt;
  return out;
}

// The path of logger.cpp as recorded in its build: absolute.
bool IsLoggerSource(const std::string& file) {
  return file.starts_with("/") && file.ends_with("pkg/logger/logger.cpp");
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    // Copies the value, since a later setenv may invalidate the pointer from getenv. The optional
    // stays empty if TZ was not set, which TearDown has to tell apart from a TZ set to an empty
    // string.
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
  }
  void TearDown() override {
    ResetForTest();
    if (savedTz_) {
      setenv("TZ", savedTz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps its own copy of the zone, so it has to read TZ again or the next test
    // could still run with this test's zone.
    tzset();
  }

  // Enters the file phase with a test writer.
  std::shared_ptr<Sink> FilePhase(std::string_view level) {
    auto sink = std::make_shared<Sink>();
    Init(std::make_unique<SinkWriter>(sink), level);
    return sink;
  }

 private:
  std::optional<std::string> savedTz_;
};

// Without a terminal, the message is quoted when it contains spaces, and a newline inside it is
// written as the two characters \n, so each call still gives one line.
TEST_F(LoggerTest, ConsoleLineOnStandardError) {
  InitDefaultLog();
  ::testing::internal::CaptureStderr();
  Infof("Use default config");
  Infof("{} version: {}\n", "corvid", "1.0.0");
  Errorf("Failed to parse config file: {}", utils::Error("yaml: line 3: bad"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "level=info msg=\"Use default config\"\n"
            "level=info msg=\"corvid version: 1.0.0\\n\"\n"
            "level=error msg=\"Failed to parse config file: yaml: line 3: bad\"\n");
}

// The terminal form drops the message's own newline and pads the text: "corvid version: 1.0.0" has
// 21 characters, and 23 spaces bring it to 44 before the closing space.
TEST_F(LoggerTest, ConsoleFollowsTheTerminalDecision) {
  InitDefaultLog();
  SetTerminalForTest(true);
  ::testing::internal::CaptureStderr();
  Warnf("{} version: {}\n", "corvid", "1.0.0");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "\x1b[33mWARN\x1b[0m corvid version: 1.0.0" + std::string(23, ' ') + " \n");
}

// No terminal override here, so the logger's own detection decides. The redirection comes after
// InitDefaultLog, so when the tests are run from a terminal this passes only if the decision isn't
// fixed before that point. A message of one word appears without quotes.
TEST_F(LoggerTest, StandardErrorRedirectedToAFileIsNoTerminal) {
  InitDefaultLog();
  ::testing::internal::CaptureStderr();  // standard error becomes a file
  Infof("plain");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "level=info msg=plain\n");
}

TEST_F(LoggerTest, AcceptedLevelTexts) {
  const struct {
    const char* text;
    Level level;
  } cases[] = {
      {"info", Level::Info},    {"INFO", Level::Info},   {"Info", Level::Info},
      {"debug", Level::Debug},  {"DEBUG", Level::Debug}, {"warn", Level::Warning},
      {"WARN", Level::Warning},
  };
  for (const auto& c : cases) {
    ResetForTest();
    ::testing::internal::CaptureStderr();
    // A null writer leaves the logger on the console, where a complaint about the level text would
    // be captured.
    Init(nullptr, c.text);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty()) << c.text;
    for (Level l : {Level::Error, Level::Warning, Level::Info, Level::Debug}) {
      // A smaller number is more severe. With "warn", Error and Warning are enabled while Info and
      // Debug are not.
      EXPECT_EQ(Enabled(l), static_cast<int>(l) <= static_cast<int>(c.level))
          << c.text << " " << static_cast<int>(l);
    }
  }
}

// "error" and the empty text count as unknown too, although Level::Error exists. The message
// quotes the text in lower case, so "Verbose" is reported as "verbose".
TEST_F(LoggerTest, UnknownLevelTextsGiveWarningAndTwoMessages) {
  const struct {
    const char* text;
    const char* lowered;
  } cases[] = {{"warning", "warning"}, {"error", "error"}, {"", ""}, {"Verbose", "verbose"}};
  for (const auto& c : cases) {
    ResetForTest();
    ::testing::internal::CaptureStderr();
    Init(nullptr, c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("level=warning msg=\"unknown log level: ") + c.lowered +
                  ", use default level: warn\"\n"
                  "level=warning msg=\"support level is [debug,info,warn]\"\n")
        << c.text;
    EXPECT_TRUE(Enabled(Level::Warning));
    EXPECT_FALSE(Enabled(Level::Info));
  }
}

// Init has to install the writer before it judges the level text, or these two messages would land
// on standard error.
TEST_F(LoggerTest, UnknownLevelMessagesGoToTheFileWithInitAsCaller) {
  ::testing::internal::CaptureStderr();
  auto sink = FilePhase("warning");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
  ASSERT_EQ(sink->lines.size(), 2u);
  const auto first = ParseFileLine(sink->lines[0]);
  const auto second = ParseFileLine(sink->lines[1]);
  ASSERT_TRUE(first) << sink->lines[0];
  ASSERT_TRUE(second) << sink->lines[1];
  EXPECT_EQ(first->level, "WARNING");
  EXPECT_EQ(first->message, "unknown log level: warning, use default level: warn");
  EXPECT_TRUE(IsLoggerSource(first->file)) << first->file;
  EXPECT_EQ(second->level, "WARNING");
  EXPECT_EQ(second->message, "support level is [debug,info,warn]");
  EXPECT_EQ(second->file, first->file);
  EXPECT_EQ(second->line, first->line + 1) << "two consecutive statements";
}

TEST_F(LoggerTest, LevelFiltering) {
  const struct {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"warn", {"ERROR", "WARNING"}},
      {"info", {"ERROR", "WARNING", "INFO"}},
      {"debug", {"ERROR", "WARNING", "INFO", "DEBUG"}},
  };
  for (const auto& c : cases) {
    ResetForTest();
    auto sink = FilePhase(c.level);
    Errorf("e");
    Warnf("w");
    Infof("i");
    Debugf("d");
    std::vector<std::string> got;
    // For "[WARNING] ..." the bracket is found at 8, so 7 characters from index 1 give the level.
    for (const std::string& line : sink->lines) got.push_back(line.substr(1, line.find(']') - 1));
    EXPECT_EQ(got, c.want) << c.level;
  }
}

// The level has to be checked before the arguments are formatted; Counted makes any formatting
// visible as a count.
TEST_F(LoggerTest, DisabledMessageIsNotFormatted) {
  auto sink = FilePhase("warn");
  int formats = 0;
  Infof("{}", Counted{&formats});
  Debugf("{}", Counted{&formats});
  EXPECT_EQ(formats, 0);
  EXPECT_THAT(sink->lines, IsEmpty());
  Warnf("{}", Counted{&formats});
  EXPECT_EQ(formats, 1);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], ::testing::EndsWith("]:  counted\n"));
}

TEST_F(LoggerTest, ExactFileLineWithCaller) {
  // POSIX zone strings count hours west of Greenwich, so "CST-8" lies 8 hours ahead of UTC. The
  // clock's 01:30:00.5 UTC is therefore expected as 09:30:00.5+08:00, with the 500 milliseconds
  // trimmed to ".5".
  setenv("TZ", "CST-8", 1);
  tzset();
  SetClockForTest([] {
    return system_clock::time_point(sys_days(year(2025) / March / 2) + hours(1) + minutes(30) +
                                    milliseconds(500));
  });
  auto sink = FilePhase("info");
  // The expected callers are counted from this statement, so the three Infof calls must stay on
  // the next three lines; a line or comment put between them breaks the test. The second call
  // checks that placeholder-like text passes through unchanged, and the third that the logger adds
  // its newline even after one in the message.
  const std::source_location here = std::source_location::current();
  Infof("setup prom");
  Infof("%time% %levelname% %extends% {}", "%message%");
  Infof("ends in a newline\n");
  const std::string prefix =
      "[INFO] 2025-03-02T09:30:00.5+08:00  [" + std::string(here.file_name()) + ":";
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_EQ(sink->lines[0], prefix + std::to_string(here.line() + 1) + "]:  setup prom\n");
  EXPECT_EQ(sink->lines[1], prefix + std::to_string(here.line() + 2) +
                                "]:  %time% %levelname% %extends% %message%\n");
  EXPECT_EQ(sink->lines[2], prefix + std::to_string(here.line() + 3) + "]:  ends in a newline\n\n");
}

TEST_F(LoggerTest, FilePhaseWritesNothingToStandardError) {
  ::testing::internal::CaptureStderr();
  auto sink = FilePhase("debug");
  Errorf("to the file only");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
  ASSERT_EQ(sink->lines.size(), 1u);
}

TEST_F(LoggerTest, FailedOutputIsReportedAndTheNextLineTriesAgain) {
  auto sink = FilePhase("info");
  sink->fail = "write /var/log/corvid.log: no space left on device";
  ::testing::internal::CaptureStderr();
  Infof("dropped");
  Errorf("dropped too");
  // Each notice is followed by the line the file did not take.
  const std::string console = ::testing::internal::GetCapturedStderr();
  // Each [^\n]* stays within one line and regex_match must cover the whole capture, so an extra or
  // missing line fails the test.
  const std::regex expected(
      "Failed to write to log, write /var/log/corvid.log: no space left on device\n"
      "\\[INFO\\] [^\n]*\\]:  dropped\n"
      "Failed to write to log, write /var/log/corvid.log: no space left on device\n"
      "\\[ERROR\\] [^\n]*\\]:  dropped too\n");
  EXPECT_TRUE(std::regex_match(console, expected)) << console;
  sink->fail.reset();
  Infof("kept");
  // Two refused lines and one accepted: each line is tried once, and the lost ones are not sent
  // again later.
  EXPECT_EQ(sink->calls, 3);
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], ::testing::EndsWith("]:  kept\n"));
}

// Lines logged while the log file is gone (its directory removed, and not to
// be made again) go to standard error after one notice, not one each; the
// file, once back, says where they went.
TEST_F(LoggerTest, WhileTheOutputIsGoneOneNoticeStandsForEveryLine) {
  auto sink = FilePhase("info");
  sink->fail = "stat /var/log/corvid/corvid.log: not a directory";
  sink->failCode = utils::ErrorCode::kNotFound;
  // Text the writer took back is older than the line being logged, so it is expected after the
  // notice and before "first".
  sink->stranded = "[INFO] taken back from the removed file\n";
  ::testing::internal::CaptureStderr();
  Infof("first");
  Warnf("second");
  Errorf("third");
  const std::string console = ::testing::internal::GetCapturedStderr();
  const std::regex expected(
      "Failed to write to log, stat /var/log/corvid/corvid.log: not a directory; log lines go "
      "to standard error until the log file is back\n"
      "\\[INFO\\] taken back from the removed file\n"
      "\\[INFO\\] [^\n]*\\]:  first\n"
      "\\[WARNING\\] [^\n]*\\]:  second\n"
      "\\[ERROR\\] [^\n]*\\]:  third\n");
  EXPECT_TRUE(std::regex_match(console, expected)) << console;

  sink->fail.reset();
  ::testing::internal::CaptureStderr();
  Infof("back");
  Infof("and on");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());
  // The line that finds the file working again is written first, then the logger's own warning,
  // then normal logging goes on. That makes three lines for two calls.
  ASSERT_EQ(sink->lines.size(), 3u);
  EXPECT_THAT(sink->lines[0], ::testing::EndsWith("]:  back\n"));
  EXPECT_THAT(sink->lines[1], ::testing::StartsWith("[WARNING] "));
  EXPECT_THAT(sink->lines[1],
              ::testing::EndsWith("]:  The log file was missing: the lines logged meanwhile went "
                                  "to standard error\n"));
  EXPECT_THAT(sink->lines[2], ::testing::EndsWith("]:  and on\n"));

  // Gone a second time: told again.
  sink->fail = "open /var/log/corvid/corvid.log: no such file or directory";
  ::testing::internal::CaptureStderr();
  Infof("again");
  const std::string again = ::testing::internal::GetCapturedStderr();
  // One notice and one line. failCode is still kNotFound, and the stranded text was handed out
  // during the first outage, so it adds nothing here.
  EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 2) << again;
  EXPECT_THAT(again, ::testing::StartsWith("Failed to write to log, open "));
}

// As the process ends, the writer checks its lines once more; what it lost
// goes to standard error like a failed line, without a line of its own.
TEST_F(LoggerTest, SyncTellsWhatTheWriterLostAtTheEnd) {
  ::testing::internal::CaptureStderr();
  Sync();  // no writer: nothing to do
  auto sink = FilePhase("info");
  Sync();
  // The earlier Sync had no writer to reach, so this counts just the second call.
  EXPECT_EQ(sink->syncs, 1);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), IsEmpty());

  sink->fail = "stat /var/log/corvid/corvid.log: not a directory";
  sink->failCode = utils::ErrorCode::kNotFound;
  sink->stranded = "[INFO] the last line\n";
  ::testing::internal::CaptureStderr();
  Sync();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to write to log, stat /var/log/corvid/corvid.log: not a directory; log lines "
            "go to standard error until the log file is back\n[INFO] the last line\n");
  EXPECT_EQ(sink->syncs, 2);
  // The notice and the rescued text go to standard error and are not offered to the writer.
  EXPECT_TRUE(sink->lines.empty());
}

// The text goes out twice: as a log line on standard error, and bare on standard output without a
// newline added.
TEST_F(LoggerTest, LogOutputOnConsole) {
  InitDefaultLog();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LogOutput("Shutting down server...");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "level=info msg=\"Shutting down server...\"\n");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...");
}

// The caller recorded is the logger's own source file, not the place in this test that called
// LogOutput.
TEST_F(LoggerTest, LogOutputInFilePhaseNamesItsOwnStatement) {
  auto sink = FilePhase("info");
  ::testing::internal::CaptureStdout();
  LogOutput("{} of {} {}", 1, 2, "done");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "1 of 2 done");
  ASSERT_EQ(sink->lines.size(), 1u);
  const auto line = ParseFileLine(sink->lines[0]);
  ASSERT_TRUE(line) << sink->lines[0];
  EXPECT_EQ(line->level, "INFO");
  EXPECT_EQ(line->message, "1 of 2 done");
  EXPECT_TRUE(IsLoggerSource(line->file)) << line->file;
}

// The level filters the log line but not the copy on standard output.
TEST_F(LoggerTest, LogOutputPrintsEvenWhenInfoIsDisabled) {
  auto sink = FilePhase("warn");
  ::testing::internal::CaptureStdout();
  LogOutput("Shutting down server...");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Shutting down server...");
  EXPECT_THAT(sink->lines, IsEmpty());
}

TEST_F(LoggerTest, ConcurrentLinesDoNotInterleave) {
  auto sink = FilePhase("info");
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Infof("thread {} line {}", t, i);
    });
  }
  // Joining first makes it valid to read the lines without a lock: all writes are finished and
  // visible here.
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink->lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // Every line is whole, and each thread's lines keep their order.
  int next[kThreads] = {};
  for (const std::string& l : sink->lines) {
    const auto line = ParseFileLine(l);
    ASSERT_TRUE(line) << l;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line->message.c_str(), "thread %d line %d", &t, &i), 2) << l;
    // Must stop the test on failure, because t is used as an index just below.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    // next[t] is the line number expected from thread t, so its first line must be 0 and each
    // later one must be one higher. Lines of different threads may mix freely.
    EXPECT_EQ(i, next[t]++) << l;
  }
}

}  // namespace
}  // namespace corvid::logger
