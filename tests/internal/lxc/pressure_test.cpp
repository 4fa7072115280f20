/*
 * Runs parsePressure over tables of whole file texts and checks both the error and the record it
 * leaves behind. Accepted texts must give the total= counters, refused ones an exact message and a
 * cleared record. The record is filled with other values before each parse, so a field the parser
 * forgets to set shows up as a failure.
 */
#include "internal/lxc/pressure.h"

#include <gtest/gtest.h>

#include <string>

namespace corvid::lxc {
namespace {

TEST(ParsePressure, KernelShapes) {
  struct Case {
    const char* name;
    std::string text;
    // Counters are compared as doubles: 18446744073709551615 has no exact double, so the last case
    // expects the nearest one, 18446744073709551616.
    double some, full;
    bool hasFull;
  } cases[] = {
      {"memory.pressure",
       "some avg10=0.00 avg60=0.12 avg300=0.05 total=1234567\n"
       "full avg10=0.00 avg60=0.03 avg300=0.01 total=456789\n",
       1234567, 456789, true},
      {"cpu.pressure before 5.13: no full line",
       "some avg10=1.50 avg60=0.80 avg300=0.20 total=98765432\n", 98765432, 0, false},
      {"no trailing line feed",
       "some avg10=0.00 avg60=0.00 avg300=0.00 total=1\nfull avg10=0.00 avg60=0.00 avg300=0.00 "
       "total=2",
       1, 2, true},
      {"full before some", "full total=2\nsome total=1\n", 1, 2, true},
      {"a line a newer kernel might add", "some total=1\nother total=9\nfull total=2\n", 1, 2,
       true},
      {"first line of a word counts", "some total=1\nsome total=7\nfull total=2\nfull total=8", 1,
       2, true},
      {"total anywhere on the line", "some total=5 avg10=1.00\n", 5, 0, false},
      {"largest counter", "some total=18446744073709551615\n", 18446744073709551616.0, 0, false},
  };
  for (const auto& c : cases) {
    PressureStat p{-1, -1, true};
    const utils::Error err = parsePressure(c.text, p);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(p.Some, c.some) << c.name;
    EXPECT_EQ(p.Full, c.full) << c.name;
    EXPECT_EQ(p.HasFull, c.hasFull) << c.name;
  }
}

TEST(ParsePressure, FailuresGiveTheAllZeroRecord) {
  struct Case {
    const char* name;
    std::string text;
    // A text with no some line is refused as a whole, even if its full line is good; a line that
    // lacks total= gets the line message. A value ends at the blank, so "total= 5" is an empty
    // number.
    std::string err;
  } cases[] = {
      {"empty", "", "invalid pressure format"},
      {"only full", "full avg10=0.00 avg60=0.00 avg300=0.00 total=2\n", "invalid pressure format"},
      {"garbage", "\x7f\x45LF\x02\x01", "invalid pressure format"},
      {"some without total", "some avg10=0.00 avg60=0.00 avg300=0.00\n",
       "invalid pressure line format"},
      {"full without total", "some total=1\nfull avg10=0.00\n", "invalid pressure line format"},
      {"total with a blank", "some avg10=0.00 total= 5\n", R"(parse float "": invalid syntax)"},
      {"bad total", "some total=12x\n", R"(parse float "12x": invalid syntax)"},
      {"bad full total", "some total=1\nfull total=-\n", R"(parse float "-": invalid syntax)"},
  };
  for (const auto& c : cases) {
    PressureStat p{-1, -1, true};
    EXPECT_EQ(parsePressure(c.text, p).Message(), c.err) << c.name;
    // In "bad full total" the some line is good and holds 1, yet Some must be 0: no half-filled
    // record gets out.
    EXPECT_EQ(p.Some, 0) << c.name;
    EXPECT_EQ(p.Full, 0) << c.name;
    EXPECT_FALSE(p.HasFull) << c.name;
  }
}

}  // namespace
}  // namespace corvid::lxc
