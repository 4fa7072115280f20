#include "pkg/utils/number.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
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

}  // namespace
}  // namespace corvid::utils
