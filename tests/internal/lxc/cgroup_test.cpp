/*
 * Feeds the cgroup.stat parser with fixture files and inline texts and compares the whole record,
 * or the exact error message, with a table. Each case parses into a garbage record, so a field
 * that the parser forgets to set is noticed. The values are found by key and not by line position,
 * and a failure must leave the record all zero. The line splitter and the formatter are then
 * checked on their own.
 */
#include "internal/lxc/cgroup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::allZero;
using testing_util::fixture;
using testing_util::garbage;
using testing_util::values;

using Fields = decltype(values(CgroupStat{}));

TEST(ParseCgroupStat, KernelLayouts) {
  struct Case {
    std::string kernel;
    Fields want;
  } cases[] = {
      {"linux-5.10", {3, 1}},
      // nr_subsys_* lines between the two keys, nr_dying_subsys_* after them.
      {"linux-6.18", {7, 2}},
      {"linux-6.18-host", {0, 0}},
  };
  for (const auto& c : cases) {
    CgroupStat s = garbage<CgroupStat>();
    const utils::Error err = parseCgroupStat(fixture(c.kernel, "cgroup.stat"), s);
    // Ends the test at the first failing case, because after an error the record holds no parsed
    // values to compare.
    ASSERT_FALSE(err) << c.kernel << ": " << err.Message();
    EXPECT_EQ(values(s), c.want) << c.kernel;
  }
}

// Of repeated keys the first counts, so 3 stays and 4 is dropped. Lines with other keys may have
// any number of fields, even one, without causing an error.
TEST(ParseCgroupStat, ByKey) {
  struct Case {
    const char* name;
    std::string text;
    Fields want;
  } cases[] = {
      {"table order", "nr_descendants 3\nnr_dying_descendants 1\n", {3, 1}},
      {"other order", "nr_dying_descendants 1\nnr_descendants 3", {3, 1}},
      {"other keys between", "nr_descendants 3\nnr_subsys_cpu 9\nnr_dying_descendants 1", {3, 1}},
      {"first occurrence wins",
       "nr_descendants 3\nnr_descendants 4\nnr_dying_descendants 1\nnr_dying_descendants 5",
       {3, 1}},
      {"other lines are not looked at",
       "nr_subsys_io\nnr_descendants 3\n\nfuture 1 2 3\nnr_dying_descendants 1\n!",
       {3, 1}},
  };
  for (const auto& c : cases) {
    CgroupStat s = garbage<CgroupStat>();
    const utils::Error err = parseCgroupStat(c.text, s);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(values(s), c.want) << c.name;
  }
}

// Lines with a used key are still checked once both values are known: a third line
// "nr_descendants" without a value fails, and so does a repeat whose value is no number, although
// that value would not be used.
TEST(ParseCgroupStat, FailuresGiveTheAllZeroRecord) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"empty", "", "invalid cgroup.stat format"},
      {"one key", "nr_descendants 3\n", "invalid cgroup.stat format"},
      {"other key only", "nr_dying_descendants 3\nnr_subsys_cpu 1", "invalid cgroup.stat format"},
      {"third field", "nr_descendants 3\nnr_dying_descendants 1 2",
       "invalid cgroup.stat line format"},
      {"used key alone after both", "nr_descendants 3\nnr_dying_descendants 1\nnr_descendants",
       "invalid cgroup.stat line format"},
      {"bad repeat", "nr_descendants 3\nnr_dying_descendants 1\nnr_dying_descendants x",
       R"(parse float "x": invalid syntax)"},
      {"bad value", "nr_descendants three\nnr_dying_descendants 1",
       R"(parse float "three": invalid syntax)"},
  };
  for (const auto& c : cases) {
    CgroupStat s = garbage<CgroupStat>();
    const utils::Error err = parseCgroupStat(c.text, s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_TRUE(allZero(s)) << c.name;
  }
}

TEST(ParseCgroupStatLine, ExactlyTwoFields) {
  std::string_view key, value;
  ASSERT_FALSE(parseCgroupStatLine("x 42", key, value));
  EXPECT_EQ(value, "42");
  // The splitter does not care which key it gets; "x 4 2" fails for its three fields alone.
  EXPECT_EQ(parseCgroupStatLine("x 4 2", key, value).Message(), "invalid cgroup.stat line format");
}

// Values are separated by one space, and 1e6 is written with an exponent of at least two digits.
TEST(CgroupStatFormat, TwoValues) { EXPECT_EQ(fmt::format("{}", CgroupStat{3, 1e6}), "{3 1e+06}"); }

}  // namespace
}  // namespace corvid::lxc
