#include "pkg/utils/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace corvid::utils {
namespace {

std::string Format(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

TEST(FormatFloat, ShortestFormWithExponentThresholds) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {120000000, "1.2e+08"},
      {9007199254740991.0, "9.007199254740991e+15"},
      {-0.0, "-0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {123456.5, "123456.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1.5e-300, "1.5e-300"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.in), c.want) << c.want;
  }
}

TEST(FormatFloat, ReadsBackExactly) {
  for (double v : {0.3, 1.0 / 3, 2.0 / 3 * 1e10, 123456.789, 6.02214076e23, 5e-324}) {
    const std::string text = Format(v);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v) << text;
  }
}

// Whole numbers take a faster path; it must give the same digits as the
// general shortest form.
TEST(FormatFloat, WholeNumbersMatchTheGeneralShortestForm) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 100000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 53);
    const double v = static_cast<double>(rng() >> (64 - bits));
    char sci[64];
    char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const std::string general(sci, end);
    const std::string text = Format(v);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(back, v) << text;
    // Same significant digits: strip the form and compare.
    std::string digitsGeneral, digitsText;
    for (char c : general.substr(0, general.find('e'))) {
      if (c != '.') digitsGeneral += c;
    }
    const std::string mantissa = text.substr(0, text.find('e'));
    for (char c : mantissa) {
      if (c != '.') digitsText += c;
    }
    while (digitsText.size() > 1 && digitsText.back() == '0') digitsText.pop_back();
    ASSERT_EQ(digitsText, digitsGeneral) << text << " vs " << general;
  }
}

std::string FormatGeneral(double v) {
  char buf[kMaxFloatChars];
  return std::string(buf, FormatFloatGeneral(buf, v));
}

// The whole-number path writes its digits by an integer routine: its bytes
// must be the general path's, on both sides of each place where the form or
// the routine's split changes.
TEST(FormatFloat, WholeNumberPathWritesTheGeneralPathsBytes) {
  const double p53 = 9007199254740992.0;
  const double cases[] = {0,
                          1,
                          9,
                          10,
                          99,
                          100,
                          12345,
                          999999,
                          1000000,
                          1000001,
                          1200000,
                          9999999,
                          12345678,
                          99999999,
                          100000000,
                          100000001,
                          1234567890,
                          10000000000000000.0 / 10,
                          999999999999999.0,
                          p53 - 1,
                          p53,
                          p53 + 2,
                          1e16,
                          1e21,
                          -1,
                          -1000000,
                          -(p53 - 1),
                          -0.0,
                          0.5,
                          1000000.5,
                          p53 - 0.5,
                          1e-7,
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(),
                          std::nan("")};
  for (const double v : cases) {
    EXPECT_EQ(Format(v), FormatGeneral(v)) << FormatGeneral(v);
  }
  // Every power of ten and its neighbours, and numbers ending in zeros.
  double ten = 1;
  for (int e = 0; e <= 16; ++e, ten *= 10) {
    for (const double v : {ten - 1, ten, ten + 1, 7 * ten, 42 * ten}) {
      EXPECT_EQ(Format(v), FormatGeneral(v)) << FormatGeneral(v);
    }
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 53);
    double v = static_cast<double>(rng() >> (64 - bits));
    if (i % 4 == 1) v = -v;
    if (i % 4 == 2) v += 0.25;
    ASSERT_EQ(Format(v), FormatGeneral(v)) << FormatGeneral(v);
  }
}

// The digits read one at a time with overflow checks: what ReadCounterPrefix
// reads eight at a time must agree with it.
std::size_t ReferencePrefix(std::string_view text, double& out) {
  uint64_t n = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<unsigned>(text[i] - '0'), &n)) {
      return 0;
    }
  }
  if (i > 0) out = static_cast<double>(n);
  return i;
}

TEST(ReadCounterPrefix, AgreesWithDigitByDigitReading) {
  // Runs of every length up to past 2^64, ended by bytes next to the digits
  // in ASCII and by bytes that carry when 6 is added, at every place.
  const std::string digits = "98765432109876543210123";
  const char ends[] = {'\0', ' ', '\n', '/', ':', 'x', '\x80', '\xfa', '\xff'};
  for (std::size_t len = 0; len <= digits.size(); ++len) {
    for (const char end : ends) {
      for (std::size_t tail = 0; tail < 10; ++tail) {
        std::string text = digits.substr(0, len);
        text += end;
        text.append(tail, '5');
        for (const std::string& t : {text, digits.substr(0, len)}) {
          double got = -1, want = -1;
          const std::size_t n = ReadCounterPrefix(t, got);
          EXPECT_EQ(n, ReferencePrefix(t, want)) << t;
          EXPECT_EQ(got, want) << t;
        }
      }
    }
  }
  for (const char* t : {"18446744073709551615", "18446744073709551616", "00000000000000000001",
                        "0000000000000000000000000042", "99999999999999999999"}) {
    double got = -1, want = -1;
    EXPECT_EQ(ReadCounterPrefix(t, got), ReferencePrefix(t, want)) << t;
    EXPECT_EQ(got, want) << t;
  }
  std::mt19937_64 rng(11);
  for (int i = 0; i < 100000; ++i) {
    std::string t = std::to_string(rng() >> (rng() % 64));
    t.insert(rng() % (t.size() + 1), 1, static_cast<char>(rng()));
    double got = -1, want = -1;
    ASSERT_EQ(ReadCounterPrefix(t, got), ReferencePrefix(t, want)) << t;
    ASSERT_EQ(got, want) << t;
  }
}

}  // namespace
}  // namespace corvid::utils

namespace corvid::utils {
namespace {

TEST(ReadFloat, HexadecimalAndSignedNaNOnlyWhenAsked) {
  double v = 7;
  EXPECT_EQ(ReadFloat("0x1.8p1", FloatForms{}, v), FloatRead::kInvalidSyntax);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ReadFloat("-nan", FloatForms{}, v), FloatRead::kInvalidSyntax);
  EXPECT_EQ(v, 7);
  EXPECT_EQ(ReadFloat("0x1.8p1", FloatForms{.hexadecimal = true}, v), FloatRead::kOk);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ReadFloat("-NaN", FloatForms{.signedNaN = true}, v), FloatRead::kOk);
  EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(ReadFloat("-1e400", FloatForms{}, v), FloatRead::kOutOfRange);
  EXPECT_TRUE(std::isnan(v)) << "a failure leaves the value";
  EXPECT_EQ(ReadFloat("18446744073709551615", FloatForms{}, v), FloatRead::kOk);
  EXPECT_EQ(v, 18446744073709551616.0);
}

}  // namespace
}  // namespace corvid::utils
