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
