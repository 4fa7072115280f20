/*
 * Checks how durations, floating-point numbers and byte sizes are read from text, and how
 * durations are written. Most tests run a table of input and expected result. The parsers return
 * an Error that converts to true on failure and put the value in an out parameter, which the table
 * loops preset to a marker. The marker shows whether success really wrote a value and whether
 * failure left it alone. Error messages are compared whole, so a change of wording breaks these
 * tests.
 */
#include "pkg/utils/units.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "pkg/utils/text.h"

namespace corvid::utils {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Covers signs, fractions, chained units and both ends of the 64-bit range. The minimum is one
// larger in magnitude than the maximum, so 9223372036854775808ns is accepted only with its minus
// sign. The longest row is exactly the maximum: 2562047 h + 47 min + 16 s is 9223372036 s, and the
// fraction supplies the last nine digits.
TEST(ParseDuration, AcceptedForms) {
  struct Case {
    const char* in;
    nanoseconds want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"1s", seconds(1)},
      {"90m", minutes(90)},
      {"1h30m", minutes(90)},
      {"168h", hours(168)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"+5m", minutes(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100ns", nanoseconds(100)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},  // micro sign
      {"3\u03bcs", microseconds(3)},  // Greek mu
      {"250ms", milliseconds(250)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"1.0000000000000000000001s", seconds(1)},  // fraction digits past 63 bits are dropped
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<std::int64_t>::min())},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    // No row expects -12345, so a success that wrote nothing fails even in the rows for zero.
    nanoseconds got(-12345);
    const Error err = ParseDuration(c.in, got);
    EXPECT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// A missing number and a value out of range share one message, while a missing unit and an unknown
// unit have their own. A space counts as part of the unit, and unprintable bytes are escaped in
// both quotations. 3000000h overflows only once scaled: 1.08e19 ns against a maximum of about
// 9.22e18.
TEST(ParseDuration, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1\xff\n", "time: unknown unit \"\\xff\\n\" in duration \"1\\xff\\n\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
  };
  for (const auto& c : cases) {
    nanoseconds got(7);
    const Error err = ParseDuration(c.in, got);
    // Stops at the first input wrongly accepted, since there would be no error message to compare.
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(got, nanoseconds(7)) << "value must be left alone on error: " << c.in;
  }
}

// Below one second a single unit is used, with a fraction if needed. From one second up, the
// smaller units stay even when zero, as in 1h0m0s. Trailing zeros of a fraction are dropped.
TEST(FormatDuration, Table) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(1), "1\u00b5s"},
      {milliseconds(500), "500ms"},
      {nanoseconds(1234567), "1.234567ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(1), "1m0s"},
      {hours(1), "1h0m0s"},
      {hours(168), "168h0m0s"},
      {hours(1) + seconds(1) + nanoseconds(1), "1h0m1.000000001s"},
      {seconds(-2), "-2s"},
      {milliseconds(-500), "-500ms"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// The written form must parse to the same count, without rounding: 25 h + 3 ns passes through nine
// decimals, and -61 s through one sign that covers both minutes and seconds.
TEST(FormatDuration, ReadsBack) {
  const nanoseconds samples[] = {nanoseconds(1), nanoseconds(1500), milliseconds(2750),
                                 hours(25) + nanoseconds(3), seconds(-61)};
  for (const nanoseconds d : samples) {
    // Starts without a value, so the ASSERT has to pass before it is compared.
    nanoseconds back;
    ASSERT_FALSE(ParseDuration(FormatDuration(d), back)) << FormatDuration(d);
    EXPECT_EQ(back, d);
  }
}

TEST(ParseFloat, FormsAndErrors) {
  double v = 0;
  EXPECT_FALSE(ParseFloat("2.7", v));
  EXPECT_EQ(v, 2.7);
  EXPECT_FALSE(ParseFloat("1e2", v));
  EXPECT_EQ(v, 100);
  EXPECT_FALSE(ParseFloat("-.5", v));
  EXPECT_EQ(v, -0.5);
  EXPECT_FALSE(ParseFloat("+3", v));
  EXPECT_EQ(v, 3);
  // Too small for a double, this becomes zero without an error, whereas 1e400 below is refused as
  // out of range.
  EXPECT_FALSE(ParseFloat("1e-400", v));
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ParseFloat("-Inf", v));
  EXPECT_TRUE(std::isinf(v) && v < 0);
  EXPECT_FALSE(ParseFloat("NaN", v));
  EXPECT_TRUE(std::isnan(v));
  // The C library's strtod would take 0x10, a leading space and nan(1); here they are errors.
  for (const char* bad : {"", ".", "-", "1e", "1.2.3", "0x10", " 1", "1 ", "abc", "nan(1)"}) {
    // Needed before each input: v is NaN after the checks above, and NaN equals nothing, itself
    // included.
    v = 42;
    const Error err = ParseFloat(bad, v);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), std::string("invalid number ") + Quote(bad));
    EXPECT_EQ(v, 42);
  }
  const Error range = ParseFloat("1e400", v);
  ASSERT_TRUE(range);
  EXPECT_EQ(range.Message(), "number out of range \"1e400\"");
}

// Plain units are powers of 1000 and those with an i powers of 1024, in either case and with the b
// optional. Commas are ignored and a fraction of a byte is cut off, so 1.9 gives 1. Here 1e means
// one exa, not an unfinished exponent as in ParseFloat. 15eb fits only because the result is
// unsigned.
TEST(ParseBytes, SizesAndUnits) {
  struct Case {
    const char* in;
    std::uint64_t want;
  } cases[] = {
      {"10MB", 10000000},
      {"10MiB", 10485760},
      {"10 mb", 10000000},
      {"10", 10},
      {"10b", 10},
      {"1.5 GiB", 1610612736},
      {"1,000kb", 1000000},
      {"1k", 1000},
      {"1Ki", 1024},
      {"2t", 2000000000000},
      {"1pib", 1125899906842624},
      {"1e", 1000000000000000000},
      {"1EiB", 1152921504606846976},
      {"15eb", 15000000000000000000u},
      {"0.5", 0},
      {"1.9", 1},
      {"1.", 1},
  };
  for (const auto& c : cases) {
    std::uint64_t got = 77;
    const Error err = ParseBytes(c.in, got);
    EXPECT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(got, c.want) << c.in;
  }
}

// The number is judged before the unit: -10MB has no digits in front, so it reports an empty
// number rather than a strange unit. Unit names are lowercased in messages, but a size too large
// is quoted as given. 16eib is 2^64, one past the maximum.
TEST(ParseBytes, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"10XB", "unhandled size name: xb"},
      {"10 Bytes", "unhandled size name: bytes"},
      {"1.5 GiB extra", "unhandled size name: gib extra"},
      {"", "invalid number \"\""},
      {"MB", "invalid number \"\""},
      {"  5 K ", "invalid number \"\""},
      {"-10MB", "invalid number \"\""},
      {"1.2.3mb", "invalid number \"1.2.3\""},
      {",", "invalid number \"\""},
      {"18446744073709551616", "too large: 18446744073709551616"},
      {"16eib", "too large: 16eib"},
      {"18.5 EB", "too large: 18.5 EB"},
  };
  for (const auto& c : cases) {
    std::uint64_t got = 77;
    const Error err = ParseBytes(c.in, got);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(got, 77u);
  }
}

}  // namespace
}  // namespace corvid::utils
