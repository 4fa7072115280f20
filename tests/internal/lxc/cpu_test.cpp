/*
 * Checks the cpu.stat parser against several kernel layouts, then against hand-written texts for
 * key order, unknown keys, repeats and failures. Every table case parses into a garbage record and
 * compares all nine fields, so values left over from before the call are noticed. Usage, user and
 * system time are required and the other six keys optional, with zero for a missing one. The last
 * tests call the line splitter and the formatter directly.
 */
#include "internal/lxc/cpu.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/lxc/statline.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::allZero;
using testing_util::fixture;
using testing_util::garbage;
using testing_util::values;

using Fields = decltype(values(CPUStat{}));

TEST(ParseCPUStat, KernelLayouts) {
  struct Case {
    std::string kernel;
    Fields want;
  } cases[] = {
      // CPU controller, no core scheduling, no burst keys yet.
      {"linux-5.10", {1834795426, 1125637281, 709158145, 0, 4410, 17, 1203311, 0, 0}},
      {"linux-6.1", {48512364721, 30127781102, 18384583619, 0, 125044, 3121, 98812654, 0, 0}},
      // nice_usec on line 4 shifts every later key by one line.
      {"linux-6.8", {912345678, 600000001, 312345677, 0, 8000, 12, 345678, 3, 1500}},
      {"linux-6.18", {260834771, 170112450, 90722321, 0, 0, 0, 0, 0, 0}},
      // This machine's root cgroup: no CPU controller, nice_usec last.
      {"linux-6.18-host", {}},
  };
  for (const auto& c : cases) {
    const std::string text = fixture(c.kernel, "cpu.stat");
    // An empty text would make the parser fail as well; this check shows that the fixture is at
    // fault.
    ASSERT_FALSE(text.empty()) << c.kernel;
    CPUStat s = garbage<CPUStat>();
    const utils::Error err = parseCPUStat(text, s);
    ASSERT_FALSE(err) << c.kernel << ": " << err.Message();
    if (c.kernel == "linux-6.18-host") {
      // Only the three times; they are whatever this host wrote.
      double usage = 0;
      // The text "usage_usec " is 11 characters long, so this cuts out the rest of the first line.
      // For "usage_usec 123" the line feed is at 14 and 14 - 11 = 3 characters remain. It relies
      // on usage_usec being the first line.
      ASSERT_FALSE(parseFloat64(text.substr(11, text.find('\n') - 11), usage));
      EXPECT_EQ(s.Usage, usage);
      // As counters are not negative, a sum of 0 means that each of the six is 0, so none kept its
      // garbage value.
      EXPECT_EQ(
          s.ForceIdle + s.NrPeriods + s.NrThrottled + s.ThrottledUsec + s.Nrbursts + s.BurstUsec,
          0);
      // The empty table entry for this kernel is only a placeholder and must not reach the
      // comparison below.
      continue;
    }
    EXPECT_EQ(values(s), c.want) << c.kernel;
  }
}

// Only lines that start with a known key are split and converted, so "nice_usec max" or a lone
// "future_key" does no harm. The first of several equal keys wins, also when it stands out of the
// usual order.
TEST(ParseCPUStat, ByKey) {
  struct Case {
    const char* name;
    std::string text;
    // A short list leaves the remaining fields at zero, so {1, 2, 3} also demands that the six
    // optional values are 0. The largest counter, 18446744073709551615, has no exact double and
    // becomes 18446744073709551616.
    Fields want;
  } cases[] = {
      {"table order",
       "usage_usec 100\nuser_usec 200\nsystem_usec 300\ncore_sched.force_idle_usec 400\n"
       "nr_periods 500\nnr_throttled 600\nthrottled_usec 700\nnr_bursts 800\nburst_usec 900\n",
       {100, 200, 300, 400, 500, 600, 700, 800, 900}},
      {"reordered",
       "burst_usec 900\nnr_bursts 800\nsystem_usec 300\nthrottled_usec 700\nusage_usec 100\n"
       "nr_throttled 600\nuser_usec 200\nnr_periods 500\ncore_sched.force_idle_usec 400",
       {100, 200, 300, 400, 500, 600, 700, 800, 900}},
      {"unknown keys in the middle",
       "usage_usec 1\nuser_usec 2\nnice_usec 77\nsystem_usec 3\nfuture_key 88\nnr_periods 5",
       {1, 2, 3, 0, 5, 0, 0, 0, 0}},
      {"only the three times", "usage_usec 1\nuser_usec 2\nsystem_usec 3", {1, 2, 3}},
      {"first occurrence wins",
       "usage_usec 1\nusage_usec 9\nuser_usec 2\nsystem_usec 3\n",
       {1, 2, 3}},
      {"first occurrence wins when it came out of order",
       "user_usec 2\nusage_usec 1\nuser_usec 9\nsystem_usec 3\n",
       {1, 2, 3}},
      {"twenty digits", "usage_usec 00000000000000000007\nuser_usec 2\nsystem_usec 3", {7, 2, 3}},
      {"values of unknown keys are not converted",
       "usage_usec 1\nuser_usec 2\nsystem_usec 3\nnice_usec max",
       {1, 2, 3}},
      {"unknown key with several fields",
       "usage_usec 1\nfuture_key 1 2 3\nuser_usec 2\nsystem_usec 3",
       {1, 2, 3}},
      {"unknown key alone", "usage_usec 1\nuser_usec 2\nfuture_key\nsystem_usec 3", {1, 2, 3}},
      {"stray words", "usage_usec 1\nuser_usec 2\n??? !!\nsystem_usec 3\nx", {1, 2, 3}},
      {"a key as the second field",
       "usage_usec 1\nuser_usec 2\nsystem_usec 3\nx nr_periods",
       {1, 2, 3}},
      {"blank line inside", "usage_usec 1\nuser_usec 2\n\n \nsystem_usec 3", {1, 2, 3}},
      {"trimmed, tabs and CR",
       "\n\n  usage_usec\t1\r\nuser_usec  2 \r\nsystem_usec 3\r\n \n",
       {1, 2, 3}},
      {"largest counter",
       "usage_usec 18446744073709551615\nuser_usec 0\nsystem_usec 0",
       {18446744073709551616.0}},
  };
  for (const auto& c : cases) {
    CPUStat s = garbage<CPUStat>();
    const utils::Error err = parseCPUStat(c.text, s);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(values(s), c.want) << c.name;
  }
}

// There are three kinds of error: a required key is missing, a known key does not have exactly one
// value, or its value is no number in range. The first bad line decides, so "usage_usec x" is
// reported ahead of the three fields on the line after it. Optional keys may be absent, but once
// present they are checked like the others, and so are repeats.
TEST(ParseCPUStat, FailuresGiveTheAllZeroRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"empty", "", "invalid cpu.stat format"},
      {"blank", " \n\t\n", "invalid cpu.stat format"},
      {"usage_usec missing", "user_usec 2\nsystem_usec 3\nnr_periods 4", "invalid cpu.stat format"},
      {"user_usec missing", "usage_usec 1\nsystem_usec 3", "invalid cpu.stat format"},
      {"system_usec missing", "usage_usec 1\nuser_usec 2\nsystem 3", "invalid cpu.stat format"},
      {"three fields", "usage_usec 1\nuser_usec 2 2\nsystem_usec 3",
       "invalid cpu.stat line format"},
      {"key alone", "usage_usec 1\nuser_usec 2\nsystem_usec 3\nnr_periods",
       "invalid cpu.stat line format"},
      {"key and blanks", "usage_usec 1\nuser_usec  \nsystem_usec 3",
       "invalid cpu.stat line format"},
      {"optional key alone", "usage_usec 1\nuser_usec 2\nsystem_usec 3\nburst_usec",
       "invalid cpu.stat line format"},
      {"a repeat with a bad value", "usage_usec 1\nuser_usec 2\nsystem_usec 3\nuser_usec max",
       R"(parse float "max": invalid syntax)"},
      {"bad line after a bad value", "usage_usec x\nuser_usec 2 3",
       R"(parse float "x": invalid syntax)"},
      {"bad required value", "usage_usec 1\nuser_usec 2\nsystem_usec 12abc",
       R"(parse float "12abc": invalid syntax)"},
      {"bad optional value", "usage_usec 1\nuser_usec 2\nsystem_usec 3\nnr_throttled max",
       R"(parse float "max": invalid syntax)"},
      {"out of range", "usage_usec 1e400\nuser_usec 2\nsystem_usec 3",
       R"(parse float "1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    CPUStat s = garbage<CPUStat>();
    const utils::Error err = parseCPUStat(c.text, s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // Values converted before the bad line must be gone too: usage_usec 1 may not survive an error
    // in a later line.
    EXPECT_TRUE(allZero(s)) << c.name;
  }
}

// The splitter accepts any key, since telling known from unknown keys is left to the parser. Tabs
// and blanks separate fields, and those at either end are dropped.
TEST(ParseCPUStatLine, ExactlyTwoFields) {
  std::string_view key, value;
  ASSERT_FALSE(parseCPUStatLine("  any_key\t42 ", key, value));
  EXPECT_EQ(key, "any_key");
  EXPECT_EQ(value, "42");
  // None, one, three and four fields all give the same message.
  for (std::string_view line : {"", "   ", "usage_usec", "usage_usec 1 2", "a b c d"}) {
    EXPECT_EQ(parseCPUStatLine(line, key, value).Message(), "invalid cpu.stat line format") << line;
  }
}

// Values are written with as many digits as they need: 300.5 stays as it is, while 1234567 and
// 1e-5 take the exponent form. The last one needs 17 digits, 1.8446744073709552e+19.
TEST(CPUStatFormat, ValuesInFieldOrderBetweenBraces) {
  const CPUStat s{1234567, 200, 300.5, 0, 1e-5, 6, 7, 8, 18446744073709551616.0};
  EXPECT_EQ(fmt::format("{}", s), "{1.234567e+06 200 300.5 0 1e-05 6 7 8 1.8446744073709552e+19}");
  std::string out = "x";
  // AppendStat adds to the string and keeps what is already there, here the "x".
  AppendStat(out, CPUStat{});
  EXPECT_EQ(out, "x{0 0 0 0 0 0 0 0 0}");
}

}  // namespace
}  // namespace corvid::lxc
