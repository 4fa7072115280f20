/*
 * Pins down the number and text scanning used on statistics files. parseFloat64 is checked for
 * exact values, for the two kinds of refusal (syntax and range) and for the wording of its errors.
 * The helpers nextField and sameBytes handle several bytes at a time, so they are tried with the
 * deciding byte at each position of many lengths; nextField is compared with a plain byte-by-byte
 * splitter. Output variables mostly start at a value the case does not expect, so a result that
 * was never written is noticed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

TEST(ParseFloat64, ConvertsNumbers) {
  // Hexadecimal input carries a binary exponent after p: "0x1.8P1" is 1.5 * 2 = 3, "0x.8p1" is 0.5
  // * 2 = 1 and "0x1p-2" is 1 / 4.
  struct Case {
    std::string in;
    double want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"9007199254740992", 9007199254740992.0},
      {"9007199254740993", 9007199254740992.0},  // ties to even beyond 2^53
      {"18446744073709551615", 18446744073709551616.0},
      {"18446744073709551616", 18446744073709551616.0},  // past 2^64-1
      {"99999999999999999999", 1e20},
      {"000000000000000000000042", 42},
      {"9999999999999999999", 1e19},
      {"+1.5", 1.5},
      {"-2", -2},
      {".5", 0.5},
      {"5.", 5},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"2.5e-3", 0.0025},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4e-320", 4e-320},  // subnormal
      {"1e-400", 0},       // too small: zero, as the nearest value
      {"0e999999999999", 0},
      {"0x1p-2", 0.25},
      {"0X1.8P1", 3},
      {"-0x10p0", -16},
      {"0x.8p1", 1},
      {"0x1fffffffffffffp0", 9007199254740991.0},
      {"0x1p-2000", 0},
  };
  for (const auto& c : cases) {
    double v = -7;
    const utils::Error err = parseFloat64(c.in, v);
    EXPECT_FALSE(err) << c.in << ": " << err.Message();
    // Compared exactly, not within a tolerance: the result has to be the double nearest to the
    // text.
    EXPECT_EQ(v, c.want) << c.in;
  }
  double neg = 1;
  ASSERT_FALSE(parseFloat64("-0", neg));
  // -0 and 0 compare equal, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(neg));
}

TEST(ParseFloat64, InfinityAndNanWordsInAnyCase) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string in;
    double want;
  } cases[] = {{"inf", inf},      {"+Inf", inf},       {"-INF", -inf},
               {"infinity", inf}, {"-InFiNiTy", -inf}, {"+infinity", inf}};
  for (const auto& c : cases) {
    double v = 0;
    EXPECT_FALSE(parseFloat64(c.in, v)) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  // No signed forms here: unlike the infinities, "+nan" and "-nan" are syntax errors.
  for (std::string in : {"nan", "NaN", "NAN"}) {
    double v = 0;
    EXPECT_FALSE(parseFloat64(in, v)) << in;
    // NaN is unequal even to itself, so EXPECT_EQ could not check it.
    EXPECT_TRUE(std::isnan(v)) << in;
  }
}

TEST(ParseFloat64, SyntaxErrors) {
  // The whole text must be a number: blanks around it are not trimmed and trailing characters are
  // not ignored. "0x1" and "0x1.8" fail for want of a p exponent, and a digit outside ASCII does
  // not count as one.
  const std::string cases[] = {
      "",       "max",     "12abc", "1_000", "0x1",   "0x",        "0xp1", "0x1.8",
      "0x1p",   "0x1p1.5", "1e",    "1e+",   ".",     "+",         "-",    "++1",
      " 1",     "1 ",      "1.2.3", "1e5.5", "infin", "infinityy", "+nan", "-nan",
      "nan(1)", "0b101",   "1,5",   "१",     "12K",   "e5",
  };
  for (const auto& in : cases) {
    double v = -7;
    const utils::Error err = parseFloat64(in, v);
    ASSERT_TRUE(err) << '"' << in << '"';
    EXPECT_NE(err.Message().find(": invalid syntax"), std::string::npos) << err.Message();
    // A refusal also sets the output to 0, replacing the -7.
    EXPECT_EQ(v, 0) << in;
  }
}

TEST(ParseFloat64, RangeErrors) {
  // "0x1.fffffffffffff8p1023" lies halfway between the largest double and 2^1024; the tie goes to
  // the even side, which is 2^1024 and out of range. Only too large a value is an error: one too
  // small becomes 0 without any.
  for (std::string in : {"1e400", "-1e400", "1.7976931348623159e308", "1e99999999999999999999",
                         "0x1p2000", "0x1.fffffffffffff8p1023", "123456789e99999"}) {
    double v = -7;
    const utils::Error err = parseFloat64(in, v);
    ASSERT_TRUE(err) << in;
    EXPECT_NE(err.Message().find(": value out of range"), std::string::npos) << err.Message();
    // The output is 0 here as well, not an infinity.
    EXPECT_EQ(v, 0) << in;
  }
}

TEST(ParseFloat64, ErrorTextNamesConversionQuotesTextAndGivesReason) {
  double v;
  EXPECT_EQ(parseFloat64("max", v).Message(), R"(parse float "max": invalid syntax)");
  EXPECT_EQ(parseFloat64("1e400", v).Message(), R"(parse float "1e400": value out of range)");
  EXPECT_EQ(parseFloat64("", v).Message(), R"(parse float "": invalid syntax)");
  // Quotes, control bytes and bytes that are not UTF-8 are escaped.
  EXPECT_EQ(parseFloat64(std::string("a\"b\\\x01\xff", 6), v).Message(),
            R"(parse float "a\"b\\\x01\xff": invalid syntax)");
  // Valid UTF-8 is quoted as it stands, so the two bytes of the umlaut are not escaped.
  EXPECT_EQ(parseFloat64("zwölf", v).Message(), R"(parse float "zwölf": invalid syntax)");
  EXPECT_EQ(parseFloat64("1\t2\n", v).Message(), R"(parse float "1\t2\n": invalid syntax)");
}

}  // namespace
}  // namespace corvid::lxc

namespace corvid::lxc {
namespace {

// The fields of `s` split one byte at a time, as the statistics files'
// readers must see them.
std::vector<std::string_view> ReferenceFields(std::string_view s) {
  // The views point into `s`, whose bytes must outlive them.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    while (pos < s.size() && utils::IsSpace(s[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && !utils::IsSpace(s[pos])) ++pos;
    // Nothing was passed over after the white space, so the text has ended. This also means that a
    // field is never empty: " a  b " gives "a" and "b".
    if (pos == start) return out;
    out.push_back(s.substr(start, pos - start));
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // nextField moves `pos` forward itself, and an empty field marks the end of the text.
  for (std::string_view f = statline::nextField(s, pos); !f.empty();
       f = statline::nextField(s, pos)) {
    out.push_back(f);
  }
  return out;
}

// nextField passes eight bytes at a time over a field: every white-space
// byte must end it at any place, and bytes just below or above the space
// (control bytes, '!', bytes past 0x7f) must not.
TEST(StatlineNextField, EndsFieldsAtEveryWhiteSpaceByteAtAnyPlace) {
  const char spaces[] = {' ', '\t', '\n', '\v', '\f', '\r'};
  // '\x08' and '\x0e' enclose the range from tab to carriage return, '\x1f' and '!' enclose the
  // space, and '\xa0' is the space with its top bit set, which a test that drops that bit would
  // mistake for one.
  const char inside[] = {'a', '\x01', '\x08', '\x0e', '\x1f', '!', '\x7f', '\x80', '\xa0', '\xff'};
  // Up to 20 bytes covers fields shorter than one step of eight, and fields of two whole steps
  // with four bytes over.
  for (std::size_t len = 1; len <= 20; ++len) {
    for (const char in : inside) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string field(len, 'k');
        field[at] = in;
        for (const char sp : spaces) {
          // The field is followed by more text, ends the text, stands between white space, or
          // comes twice, so a step of eight may run into other bytes or find too few left.
          for (const std::string& text :
               {field + sp + "12345678901234567890", field, std::string(1, sp) + field + sp + sp,
                field + sp + field + sp}) {
            // The byte is printed as a number because many of these have no visible form.
            EXPECT_EQ(Fields(text), ReferenceFields(text)) << len << " " << at << " " << int(in);
          }
        }
      }
    }
  }
  // The key is 23 bytes long, so the space after it is the last byte of the third group of eight.
  EXPECT_EQ(Fields("workingset_refault_anon 0\n"),
            (std::vector<std::string_view>{"workingset_refault_anon", "0"}));
}

// Keys are compared a word at a time, the last word overlapping: a
// difference at any place of any length must be seen, and none where the
// bytes agree.
TEST(StatlineSameBytes, SeesADifferenceAtEveryPlaceOfEveryLength) {
  const std::string a = "workingset_refault_anon_pgscan_khugepaged_nr_dying";
  // Length 0 must count as equal. The text has 50 bytes, so `b[n]` below stays inside it even for
  // n = 45.
  for (std::size_t n = 0; n <= 45; ++n) {
    std::string b = a;
    EXPECT_TRUE(statline::sameBytes(a.data(), b.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      b = a;
      // Flips a single bit, turning 'w' into 'W' for example, so the smallest difference in a byte
      // has to be seen.
      b[at] = static_cast<char>(b[at] ^ 0x20);
      EXPECT_FALSE(statline::sameBytes(a.data(), b.data(), n)) << n << " " << at;
    }
    b = a;
    // '#' does not occur in the text, so this byte surely differs; a last word reaching beyond `n`
    // would report it.
    b[n] = '#';  // past the compared bytes
    EXPECT_TRUE(statline::sameBytes(a.data(), b.data(), n)) << n;
  }
}

}  // namespace
}  // namespace corvid::lxc
