/*
 * Checks three parsers for small cgroup files: parseValue for a plain number, parseLimit for a
 * number or "max", and parseCPUMax for a quota and a period. "No limit" is an empty optional,
 * which keeps it apart from a limit of 0. Each case presets the result to -1, which no case
 * expects, so a parser that returns without writing its result is noticed on success and on
 * failure.
 */
#include "internal/lxc/limits.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace corvid::lxc {
namespace {

// Shared by parseValue and parseLimit, which give the same message for a wrong number of fields;
// parseCPUMax has its own.
constexpr const char* kValueFormat = "invalid value format";

// White space around the number is ignored, but exactly one field must remain. The largest counter
// is rounded up to the nearest double, as in the other parsers.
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
    double v = -1;
    const utils::Error err = parseValue(c.text, v);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.text;
  }
}

// A second field is refused whether it follows on the same line or on the next one. After a
// failure the result is 0 and looks like a real value, so callers have to check the error.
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
    // Starts with a value inside, so that "max" has to clear it to give the expected empty
    // optional.
    std::optional<double> v = -1;
    const utils::Error err = parseLimit(c.text, v);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(v, c.want) << c.text;
  }
}

// Only the exact word "max" means no limit. "MAX" and "maximum" are taken for numbers and fail
// there, and control bytes in the bad text appear in the message as escapes such as \x01.
TEST(ParseLimit, FailuresGiveNoValue) {
  struct Case {
    std::string text;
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
    // An empty result alone is ambiguous, since it also stands for "max"; only the error tells the
    // two apart.
    EXPECT_FALSE(v.has_value()) << c.text;
  }
}

// The result is the quota divided by the period, in CPUs: 50000 / 100000 = 0.5 and 200000 / 100000
// = 2. With "max" as the quota there is no limit, whatever the period.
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

// Both fields are required, and the period must be a number above 0 even if the quota is "max" and
// nothing is divided. So "max 0" fails on its format and "max max" on the conversion of its second
// field.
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

}  // namespace
}  // namespace corvid::lxc
