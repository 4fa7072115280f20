/*
 * Checks the formatting layer below the logger, with no logger state involved: console values and
 * lines, terminal lines, level names, times and file lines. The functions under test append to a
 * fmt::memory_buffer, so small helpers give each call a fresh buffer and return its content as a
 * string for comparison. Time and file tests derive their instants from one fixed UTC moment
 * through At, which leaves the zone as the only outside influence. ZoneTest sets that zone through
 * TZ, so a test must call Zone before it formats anything.
 */
#include "pkg/logger/output.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace corvid::logger {
namespace {

using namespace std::chrono;

// The buffer isn't null-terminated, so the size is passed along; this also keeps embedded zero
// bytes.
std::string Str(const fmt::memory_buffer& buf) { return std::string(buf.data(), buf.size()); }

std::string ConsoleValue(std::string_view value) {
  fmt::memory_buffer buf;
  AppendConsoleValue(buf, value);
  return Str(buf);
}

struct QuoteCase {
  // Becomes part of the test name, so it must be unique in the table and use only letters, digits
  // and underscores.
  std::string name;
  std::string in;
  std::string want;
};

class ConsoleValueTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ConsoleValueTest, QuotesAndEscapes) {
  EXPECT_EQ(ConsoleValue(GetParam().in), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleValueTest,
    ::testing::Values(
        QuoteCase{"Empty", "", ""},
        QuoteCase{"PlainCharacters", "abcXYZ019-./@^+_", "abcXYZ019-./@^+_"},
        QuoteCase{"Space", "Use default config", "\"Use default config\""},
        QuoteCase{"Colon", "a:b", "\"a:b\""}, QuoteCase{"Equals", "a=b", "\"a=b\""},
        QuoteCase{"Quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
        QuoteCase{"Backslash", "C:\\dir", "\"C:\\\\dir\""},
        QuoteCase{"NamedControls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        QuoteCase{"TrailingNewline", "corvid version: 1.0.0\n", "\"corvid version: 1.0.0\\n\""},
        QuoteCase{"OtherControls", std::string("\x01\x1f\x7f\0", 4), "\"\\x01\\x1f\\x7f\\x00\""},
        QuoteCase{"PrintableNonAscii", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        QuoteCase{"Cjk", "\xe4\xb8\xad\xe6\x96\x87", "\"\xe4\xb8\xad\xe6\x96\x87\""},
        QuoteCase{"Emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"ReplacementCharacterItself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"InvalidByte", "a\xff", "\"a\\xff\""},
        QuoteCase{"TruncatedSequence", "\xc3", "\"\\xc3\""},
        QuoteCase{"TruncatedThenAscii", "\xe4\xb8x", "\"\\xe4\\xb8x\""},
        QuoteCase{"Overlong", "\xc0\xaf", "\"\\xc0\\xaf\""},
        QuoteCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},
        QuoteCase{"Surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        QuoteCase{"PastMaximum", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        QuoteCase{"C1Control", "\xc2\x85", "\"\\u0085\""},
        QuoteCase{"NoBreakSpace", "\xc2\xa0", "\"\\u00a0\""},
        QuoteCase{"ZeroWidthSpace", "\xe2\x80\x8b", "\"\\u200b\""},
        QuoteCase{"LineSeparator", "\xe2\x80\xa8", "\"\\u2028\""},
        QuoteCase{"PrivateUse", "\xee\x80\x80", "\"\\ue000\""},
        QuoteCase{"Unassigned", "\xef\xbf\xbf", "\"\\uffff\""},
        QuoteCase{"AstralFormat", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        QuoteCase{"LargestCodePoint", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""}),
    [](const auto& info) { return info.param.name; });

// An empty text drops the msg key together with the space before it, while a single plain word is
// kept without quotes. A trailing newline is escaped, unlike in the terminal form, which removes
// it.
TEST(ConsoleLineTest, KeyValueLine) {
  struct Case {
    Level level;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {Level::Info, "Use default config", "level=info msg=\"Use default config\"\n"},
      {Level::Error, "ok", "level=error msg=ok\n"},
      {Level::Warning, "", "level=warning\n"},
      {Level::Debug, "x y\n", "level=debug msg=\"x y\\n\"\n"},
  };
  for (const Case& c : cases) {
    fmt::memory_buffer buf;
    AppendConsoleLine(buf, c.level, c.text);
    EXPECT_EQ(Str(buf), c.want) << c.text;
  }
}

// Texts are padded to 44 characters, then come one more space and the line end, so even a text of
// 50 characters is followed by a space. "a\n\n" loses one newline, leaving two characters and 42
// spaces; "caf\xc3\xa9" is four characters in five bytes and gets 40.
TEST(TerminalLineTest, ColourLevelAndPadding) {
  struct Case {
    Level level;
    std::string text;
    std::string want;
  };
  // Fills "hello", five characters, up to 44.
  const std::string pad39(39, ' ');
  const Case cases[] = {
      {Level::Error, "hello", "\x1b[31mERRO\x1b[0m hello" + pad39 + " \n"},
      {Level::Warning, "hello", "\x1b[33mWARN\x1b[0m hello" + pad39 + " \n"},
      {Level::Info, "hello", "\x1b[36mINFO\x1b[0m hello" + pad39 + " \n"},
      {Level::Debug, "hello", "\x1b[37mDEBU\x1b[0m hello" + pad39 + " \n"},
      // One trailing newline is removed, the one before it stays.
      {Level::Info, "hello\n", "\x1b[36mINFO\x1b[0m hello" + pad39 + " \n"},
      {Level::Info, "a\n\n", "\x1b[36mINFO\x1b[0m a\n" + std::string(42, ' ') + " \n"},
      // Padding counts characters, not bytes.
      {Level::Info, "caf\xc3\xa9",
       "\x1b[36mINFO\x1b[0m caf\xc3\xa9" + std::string(40, ' ') + " \n"},
      {Level::Info, "", "\x1b[36mINFO\x1b[0m " + std::string(44, ' ') + " \n"},
      // Longer texts are not cut.
      {Level::Info, std::string(50, 'x'), "\x1b[36mINFO\x1b[0m " + std::string(50, 'x') + " \n"},
  };
  for (const Case& c : cases) {
    fmt::memory_buffer buf;
    AppendTerminalLine(buf, c.level, c.text);
    EXPECT_EQ(Str(buf), c.want) << c.text;
  }
}

// The two sets differ only in case. The terminal line uses neither but four-letter names such as
// ERRO and DEBU.
TEST(LevelNameTest, ConsoleAndFileNames) {
  EXPECT_EQ(ConsoleLevelName(Level::Error), "error");
  EXPECT_EQ(ConsoleLevelName(Level::Warning), "warning");
  EXPECT_EQ(ConsoleLevelName(Level::Info), "info");
  EXPECT_EQ(ConsoleLevelName(Level::Debug), "debug");
  EXPECT_EQ(FileLevelName(Level::Error), "ERROR");
  EXPECT_EQ(FileLevelName(Level::Warning), "WARNING");
  EXPECT_EQ(FileLevelName(Level::Info), "INFO");
  EXPECT_EQ(FileLevelName(Level::Debug), "DEBUG");
}

// Sets TZ for one test and restores the previous zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, since Zone overwrites the variable the pointer refers to.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // Keeps "was not set" apart from "was set to an empty text".
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r isn't required to look at TZ again, so without this call a changed zone might go
    // unnoticed.
    tzset();
  }

 private:
  // Empty when TZ wasn't set before the test.
  std::optional<std::string> saved_;
};

// 2025-03-02 01:30:00 UTC plus `extra`.
system_clock::time_point At(nanoseconds extra) {
  // The cast cuts `extra` to the clock's own tick. Cases that add single nanoseconds therefore
  // need a system_clock that counts nanoseconds.
  return system_clock::time_point(sys_days(year(2025) / March / 2) + hours(1) + minutes(30)) +
         duration_cast<system_clock::duration>(extra);
}

std::string Time(system_clock::time_point t) {
  fmt::memory_buffer buf;
  AppendTime(buf, t);
  return Str(buf);
}

// The sign in a POSIX zone is the reverse of the one printed: EST5 is five hours behind UTC, so
// 01:30 becomes 20:30 on the day before, with -05:00. Names that contain digits or signs need
// angle brackets. The half-hour zones check the minutes of the offset on both sides of zero, and
// an offset of zero prints as Z.
TEST_F(ZoneTest, TimeZones) {
  Zone("UTC0");
  EXPECT_EQ(Time(At(milliseconds(500))), "2025-03-02T01:30:00.5Z");
  Zone("CST-8");
  EXPECT_EQ(Time(At(milliseconds(500))), "2025-03-02T09:30:00.5+08:00");
  Zone("EST5");
  EXPECT_EQ(Time(At(milliseconds(500))), "2025-03-01T20:30:00.5-05:00");
  Zone("<+0530>-5:30");
  EXPECT_EQ(Time(At(seconds(0))), "2025-03-02T07:00:00+05:30");
  Zone("<-0330>3:30");
  EXPECT_EQ(Time(At(seconds(0))), "2025-03-01T22:00:00-03:30");
}

// Only trailing zeros go: 250 ms is .250000000 and prints as .25, while 7 µs keeps its leading
// zeros as .000007. A fraction of zero takes the point away with it.
TEST_F(ZoneTest, FractionTrimmed) {
  Zone("UTC0");
  const struct {
    nanoseconds extra;
    const char* want;
  } cases[] = {
      {seconds(0), "2025-03-02T01:30:00Z"},
      {milliseconds(250), "2025-03-02T01:30:00.25Z"},
      {milliseconds(500), "2025-03-02T01:30:00.5Z"},
      {nanoseconds(1), "2025-03-02T01:30:00.000000001Z"},
      {nanoseconds(123456789), "2025-03-02T01:30:00.123456789Z"},
      {nanoseconds(100000010), "2025-03-02T01:30:00.10000001Z"},
      {seconds(59) + microseconds(7), "2025-03-02T01:30:59.000007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Time(At(c.extra)), c.want);
}

// Formats at 500 ms past the fixed moment, so the lines carry .5 as their fraction. `caller` may
// be null, which selects the form without a source position.
std::string FileLine(const FileFormat& format, Level level, std::string_view text,
                     const std::source_location* caller) {
  fmt::memory_buffer buf;
  format.Append(buf, level, text, At(milliseconds(500)), caller);
  return Str(buf);
}

TEST_F(ZoneTest, FileLineWithCaller) {
  Zone("CST-8");
  const std::source_location here = std::source_location::current();
  const std::string file = here.file_name();
  // Depends on the build handing the compiler absolute paths; a relative path would make the
  // recorded name relative too.
  ASSERT_EQ(file.front(), '/') << "the path as recorded at build time is absolute";
  ASSERT_TRUE(file.ends_with("tests/pkg/logger/output_test.cpp")) << file;

  const FileFormat format;
  EXPECT_EQ(FileLine(format, Level::Info, "setup prom", &here),
            "[INFO] 2025-03-02T09:30:00.5+08:00  [" + file + ":" + std::to_string(here.line()) +
                "]:  setup prom\n");
  // Uses the same `here` as the call above, so the expected line number doesn't change: the
  // position comes from the argument, not from where the format is applied.
  EXPECT_EQ(FileLine(format, Level::Warning, "w", &here),
            "[WARNING] 2025-03-02T09:30:00.5+08:00  [" + file + ":" + std::to_string(here.line()) +
                "]:  w\n");
}

TEST_F(ZoneTest, FileLineWithoutCaller) {
  Zone("UTC0");
  const FileFormat format;
  // Only the bracket with the source position disappears; the two spaces before it and the colon
  // after it remain.
  EXPECT_EQ(FileLine(format, Level::Error, "boom", nullptr),
            "[ERROR] 2025-03-02T01:30:00.5Z  :  boom\n");
}

TEST_F(ZoneTest, MessageIsInsertedUnchanged) {
  Zone("UTC0");
  const FileFormat format;
  const std::source_location here = std::source_location::current();
  const std::string prefix = "[DEBUG] 2025-03-02T01:30:00.5Z  [" + std::string(here.file_name()) +
                             ":" + std::to_string(here.line()) + "]:  ";
  // The second text equals the bracket in the template, so it shows whether dropping the bracket
  // for a missing caller touches the message as well.
  const std::string texts[] = {
      "%time% %levelname% %extends% %message% %filename%:%lineno%",
      "[%filename%:%lineno%]",
      "ends in a newline\n",
      "  spaced  ",
      "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(FileLine(format, Level::Debug, text, &here), prefix + text + "\n");
    // The template's bracket has to go while an identical one in the message stays, so the removal
    // can't be a plain search over the finished line.
    EXPECT_EQ(FileLine(format, Level::Debug, text, nullptr),
              "[DEBUG] 2025-03-02T01:30:00.5Z  :  " + text + "\n");
  }
}

// The cases together fix the order as %time%, %message%, %levelname%, %lineno%, %filename%.
// Neighbouring placeholders that share a % make it visible: in "%filename%lineno%" the line number
// is filled first and takes the middle %, so "%filename" is left as plain text. %extends% is
// replaced by nothing.
TEST_F(ZoneTest, TemplateFilledInOrderFirstOccurrenceOnly) {
  Zone("UTC0");
  // The cases expect the line of this very statement, read back through here.line(), so code may
  // be added above it freely.
  const std::source_location here = std::source_location::current();
  const std::string line = std::to_string(here.line());
  const std::string file = here.file_name();
  const struct {
    const char* tmpl;
    std::string want;
  } cases[] = {
      // Only the first occurrence of a placeholder is filled.
      {"%time%|%time%|%levelname%|%levelname%", "2025-03-02T01:30:00.5Z|%time%|INFO|%levelname%"},
      // %time% goes first, so it takes the % that %message% would need.
      {"%time%message%", "2025-03-02T01:30:00.5Zmessage%"},
      // %message% before %levelname%.
      {"%message%levelname%", "msglevelname%"},
      // %lineno% before %filename%.
      {"%filename%lineno%", "%filename" + line},
      {"%lineno%:%filename%", line + ":" + file},
      // A placeholder inside the message is never filled, even when the
      // template names it only after the message.
      {"%message% %levelname% %extends%!", "msg INFO !"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileLine(FileFormat(c.tmpl), Level::Info, "msg", &here), c.want) << c.tmpl;
  }
  // The message looks like a placeholder and stands before the real one. A search from the start
  // of the line would fill the message and give "INFO|%levelname%".
  EXPECT_EQ(FileLine(FileFormat("%message%|%levelname%"), Level::Info, "%levelname%", &here),
            "%levelname%|INFO");
  // Without a caller the whole bracket goes, a lone %lineno% stays.
  EXPECT_EQ(FileLine(FileFormat("a[%filename%:%lineno%]b %lineno%"), Level::Info, "m", nullptr),
            "ab %lineno%");
}

}  // namespace
}  // namespace corvid::logger
