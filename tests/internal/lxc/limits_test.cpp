/*
 * Checks the parsers for cgroup v2 control files: a single number, a number or "max", the quota
 * and period of cpu.max, and the per-device lines of io.max. In the last three, "max" means no
 * limit and becomes an empty optional, which keeps it apart from a limit of 0. All four return an
 * error and hand the result back through an argument, and a failure must leave that argument at 0,
 * without a value or empty. The tests therefore fill it with something else before each call.
 */
#include "internal/lxc/limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvid::lxc {
namespace {

// Expected when the text is not exactly one word. One word that is not a number gives the "parse
// float" message instead.
constexpr const char* kValueFormat = "invalid value format";

TEST(ParseValue, NumbersAsTheKernelWritesThem) {
  struct Case {
    std::string text;
    double want;
  } cases[] = {
      {"536870912\n", 536870912},  // memory.current
      {"100\n", 100},              // cpu.weight
      {"0\n", 0},                  // memory.swap.current without swap in use
      {"17", 17},                  // no trailing line feed
      {"  42 \r\n\n", 42},         // blanks around it
      {"18446744073709551615\n", 18446744073709551616.0},
  };
  for (const auto& c : cases) {
    // No case expects -1, so a parser that returns without writing the result is caught.
    double v = -1;
    const utils::Error err = parseValue(c.text, v);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.text;
  }
}

// Words are counted before conversion, and a line feed separates them just as a blank does:
// "1\n2\n" fails on the count, "12abc" on the conversion, which must use up the whole word.
TEST(ParseValue, FailuresGiveZero) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", kValueFormat},
      {" \n", kValueFormat},
      {"1 2\n", kValueFormat},
      {"1\n2\n", kValueFormat},
      {"max\n", R"(parse float "max": invalid syntax)"},  // a value file never says max
      {"12abc", R"(parse float "12abc": invalid syntax)"},
      {"1e400", R"(parse float "1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(parseValue(c.text, v).Message(), c.err) << c.text;
    // Holds for the range error too: 1e400 must give 0, not infinity.
    EXPECT_EQ(v, 0) << c.text;
  }
}

TEST(ParseLimit, MaxIsNoLimitAndANumberIsTheLimit) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"max\n", std::nullopt},  // memory.max, memory.high, memory.swap.max, pids.max
      {"max", std::nullopt},
      {" max \n", std::nullopt},
      {"1073741824\n", 1073741824},
      {"0\n", 0},  // swap switched off for the container: a limit of 0, not none
      {"1024", 1024},
  };
  for (const auto& c : cases) {
    // Holds a value at the start, so "max" passes only if the parser clears it.
    std::optional<double> v = -1;
    const utils::Error err = parseLimit(c.text, v);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    // An empty optional never equals one that holds 0, so the "0\n" case fails if the parser
    // mistakes 0 for no limit.
    EXPECT_EQ(v, c.want) << c.text;
  }
}

// Only the exact lower-case word "max" means no limit. "MAX" and "maximum" go on to the number
// conversion and fail there, with the word quoted.
TEST(ParseLimit, FailuresGiveNoValue) {
  struct Case {
    std::string text;
    // Unprintable bytes appear escaped in the message: the raw string expects a backslash, an x
    // and two digits for each of them, not the byte itself.
    std::string err;
  } cases[] = {
      {"", kValueFormat},
      {"max max\n", kValueFormat},
      {"max 100000\n", kValueFormat},  // cpu.max's shape is not a limit file's
      {"MAX\n", R"(parse float "MAX": invalid syntax)"},
      {"maximum\n", R"(parse float "maximum": invalid syntax)"},
      {"\x01\x02garbage", R"(parse float "\x01\x02garbage": invalid syntax)"},
  };
  for (const auto& c : cases) {
    std::optional<double> v = -1;
    EXPECT_EQ(parseLimit(c.text, v).Message(), c.err) << c.text;
    EXPECT_FALSE(v.has_value()) << c.text;
  }
}

// The result is quota divided by period, in CPUs: 150000 / 100000 = 1.5. With "max" the period
// must still be present, but does not affect the result.
TEST(ParseCPUMax, QuotaOverPeriod) {
  struct Case {
    std::string text;
    std::optional<double> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},  // the kernel's default
      {"200000 100000\n", 2},         {"50000 100000\n", 0.5}, {"150000 100000", 1.5},
      {"max 1000", std::nullopt},     {" 1000\t1000 \n", 1},
  };
  for (const auto& c : cases) {
    std::optional<double> v = -1;
    const utils::Error err = parseCPUMax(c.text, v);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.text;
  }
}

// The period is checked even when the quota is "max": "max 0" is a format error and "max max"
// fails on converting the second word. Refusing a period of zero or less also keeps the division
// from giving infinity or a negative limit.
TEST(ParseCPUMax, FailuresGiveNoValue) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"", "invalid cpu.max format"},
      {"max\n", "invalid cpu.max format"},
      {"100000\n", "invalid cpu.max format"},
      {"max 100000 1\n", "invalid cpu.max format"},
      {"max 0\n", "invalid cpu.max format"},
      {"50000 0\n", "invalid cpu.max format"},
      {"50000 -100000\n", "invalid cpu.max format"},
      {"max max\n", R"(parse float "max": invalid syntax)"},
      {"lots 100000\n", R"(parse float "lots": invalid syntax)"},
  };
  for (const auto& c : cases) {
    std::optional<double> v = -1;
    EXPECT_EQ(parseCPUMax(c.text, v).Message(), c.err) << c.text;
    EXPECT_FALSE(v.has_value()) << c.text;
  }
}

// A device's four limits as "rbps wbps riops wiops", "-" for none.
std::string limitsOf(const IoMax& d) {
  std::string out;
  // The order here fixes the order in the expected strings, whatever order the keys have in the
  // input.
  for (const std::optional<double>& v : {d.Rbps, d.Wbps, d.Riops, d.Wiops}) {
    if (!out.empty()) out += ' ';
    // Tests for presence, not for the number, so a limit of 0 would print as "0". The cast avoids
    // the six decimals std::to_string gives a double: 2097152 rather than 2097152.000000.
    out += v ? std::to_string(static_cast<long long>(*v)) : "-";
  }
  return out;
}

// A listed device keeps its entry even if all four limits are "max", and a missing key counts as
// no limit: "8:0 wiops=7 rbps=5" gives "5 - - 7".
TEST(ParseIoMax, OneEntryPerDeviceMaxGivesNone) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // device, limits
  } cases[] = {
      {"the kernel's line",
       "8:16 rbps=2097152 wbps=max riops=max wiops=120\n",
       {{"8:16", "2097152 - - 120"}}},
      {"two devices",
       "8:0 rbps=max wbps=1048576 riops=max wiops=max\n253:0 rbps=1 wbps=2 riops=3 wiops=4\n",
       {{"8:0", "- 1048576 - -"}, {"253:0", "1 2 3 4"}}},
      {"all max", "8:0 rbps=max wbps=max riops=max wiops=max\n", {{"8:0", "- - - -"}}},
      {"keys missing or another order", "8:0 wiops=7 rbps=5", {{"8:0", "5 - - 7"}}},
      {"other keys skipped unread", "8:0 rbps=1 latency=x\n", {{"8:0", "1 - - -"}}},
      {"no limit set", "", {}},
      {"blank lines", "\n\n8:0 riops=9\n\n", {{"8:0", "- - 9 -"}}},
  };
  for (const auto& c : cases) {
    std::vector<IoMax> got;
    const utils::Error err = parseIoMax(c.text, got);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].device, c.want[i].first) << c.name;
      EXPECT_EQ(limitsOf(got[i]), c.want[i].second) << c.name;
    }
  }
}

// Stricter than io.stat: each line with pairs needs its own device, so "wbps=2" on a second line
// is an error here, where parseIoStat would add it to the device above.
TEST(ParseIoMax, FailuresGiveNoDevice) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {"rbps=1\n", "invalid io.max format"},
      {"8:0 rbps=1\nwbps=2\n", "invalid io.max format"},
      {"8:0 rbps\n", "invalid io.max format"},
      {"8:0 rbps=1=2\n", "invalid io.max format"},
      {"8:0 rbps=lots\n", R"(parse float "lots": invalid syntax)"},
      {"8:0 wiops=\n", R"(parse float "": invalid syntax)"},
      {"8:0 riops=1\n8:16 riops=1e400\n", R"(parse float "1e400": value out of range)"},
  };
  for (const auto& c : cases) {
    // The entry present beforehand must go, and so must devices read before the failure: in the
    // last case 8:0 is complete when 8:16 fails, yet the list ends up empty.
    std::vector<IoMax> got(1);
    EXPECT_EQ(parseIoMax(c.text, got).Message(), c.err) << c.text;
    EXPECT_TRUE(got.empty()) << c.text;
  }
}

}  // namespace
}  // namespace corvid::lxc
