#include "internal/lxc/memory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/lxc/statline.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::allZero;
using testing_util::fixture;
using testing_util::garbage;
using testing_util::values;

// The record's keys and fields in field order, from the one list that the
// parser and the collector are built from.
struct Field {
  std::string key;
  double MemoryStat::*member;
};
const std::vector<Field> kFields = {
#define CORVID_TEST_FIELD(key, field) {key, &MemoryStat::field},
    CORVID_MEMORY_STAT_FIELDS(CORVID_TEST_FIELD)
#undef CORVID_TEST_FIELD
};

// key i carries the value i+1; `order` lists the key indices in file order.
std::string numbered(const std::vector<std::size_t>& order) {
  std::string text;
  for (std::size_t i : order) text += fmt::format("{} {}\n", kFields[i].key, i + 1);
  return text;
}

std::vector<std::size_t> tableOrder() {
  std::vector<std::size_t> order(kFields.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  return order;
}

TEST(ParseMemoryStat, EveryKeyFillsItsOwnField) {
  ASSERT_EQ(kFields.size(), 53u);
  auto order = tableOrder();
  for (int round = 0; round < 3; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());
    if (round == 2) std::rotate(order.begin(), order.begin() + 20, order.end());
    MemoryStat s;
    const utils::Error err = parseMemoryStat(numbered(order), s);
    ASSERT_FALSE(err) << err.Message();
    const auto v = values(s);
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_EQ(v[i], static_cast<double>(i + 1)) << kFields[i].key << " round " << round;
      EXPECT_EQ(s.*kFields[i].member, static_cast<double>(i + 1)) << kFields[i].key;
    }
  }
}

// The value under `key` in a fixture's text, 0 when the key is absent.
double valueIn(const std::string& text, const std::string& key) {
  const std::string lines = "\n" + text;
  const std::size_t at = lines.find("\n" + key + " ");
  if (at == std::string::npos) return 0;
  const std::size_t start = at + key.size() + 2;
  double v = 0;
  EXPECT_FALSE(parseFloat64(lines.substr(start, lines.find('\n', start) - start), v));
  return v;
}

TEST(ParseMemoryStat, KernelLayouts) {
  // 5.10: 38 keys, without kernel, pagetables, zswap, khugepaged and more.
  // 6.1: 51 keys, no khugepaged. 6.8: pgdemote_* and zswpwb among the known
  // keys. 6.18: hugetlb, zswap_incomp, thp_swpout and numa_* besides.
  for (std::string kernel : {"linux-5.10", "linux-6.1", "linux-6.8", "linux-6.18"}) {
    const std::string text = fixture(kernel, "memory.stat");
    ASSERT_FALSE(text.empty()) << kernel;
    MemoryStat s = garbage<MemoryStat>();
    const utils::Error err = parseMemoryStat(text, s);
    ASSERT_FALSE(err) << kernel << ": " << err.Message();
    for (const Field& f : kFields) {
      EXPECT_EQ(s.*f.member, valueIn(text, f.key)) << kernel << " " << f.key;
    }
  }
  MemoryStat s;
  ASSERT_FALSE(parseMemoryStat(fixture("linux-5.10", "memory.stat"), s));
  EXPECT_EQ(s.Anon, 1441792);
  EXPECT_EQ(s.Slab, 668704);
  EXPECT_EQ(s.Pgfault, 3729);
  EXPECT_EQ(s.Kernel, 0);  // not written by 5.10
  ASSERT_FALSE(parseMemoryStat(fixture("linux-6.8", "memory.stat"), s));
  EXPECT_EQ(s.Zswapped, 15998976);
  EXPECT_EQ(s.PgscanDirect, 119902);
  EXPECT_EQ(s.ThpCollapseAlloc, 51);
}

TEST(ParseMemoryStat, EveryKeyIsOneARealKernelWrites) {
  // A misspelt key would leave its field 0 on every host.
  std::string all;
  for (std::string kernel : {"linux-5.10", "linux-6.1", "linux-6.8", "linux-6.18"}) {
    all += "\n" + fixture(kernel, "memory.stat");
  }
  for (const Field& f : kFields) {
    EXPECT_NE(all.find("\n" + f.key + " "), std::string::npos) << f.key;
  }
}

TEST(ParseMemoryStat, ByKey) {
  MemoryStat s = garbage<MemoryStat>();
  ASSERT_FALSE(parseMemoryStat("anon 5\nfuture 1\nanon 6\nslab 7\nunknown max\n", s));
  EXPECT_EQ(s.Anon, 5);  // first occurrence
  EXPECT_EQ(s.Slab, 7);
  EXPECT_EQ(s.File, 0);  // absent

  // Lines under keys the record does not use are never looked at.
  s = garbage<MemoryStat>();
  const utils::Error err = parseMemoryStat("anon 5\nunknown x y\n\nstray\nnuma 1 N0=2\nslab 7", s);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(s.Anon, 5);
  EXPECT_EQ(s.Slab, 7);

  ASSERT_FALSE(parseMemoryStat("anon 5", s));
  EXPECT_EQ(s.Anon, 5);

  // The key that usually comes next is only taken whole: not as the start of
  // a longer key, and not when the line starts with white space.
  s = garbage<MemoryStat>();
  ASSERT_FALSE(parseMemoryStat("anon\t5\nfile_mapped 3\n  file 4\nkernel_stack 6\nkernel 8", s));
  EXPECT_EQ(s.Anon, 5);
  EXPECT_EQ(s.FileMapped, 3);
  EXPECT_EQ(s.File, 4);
  EXPECT_EQ(s.KernelStack, 6);
  EXPECT_EQ(s.Kernel, 8);
}

TEST(ParseMemoryStat, FailuresGiveTheAllZeroRecord) {
  std::vector<std::size_t> order = tableOrder();
  std::string fortiethBad = numbered(order);
  {
    // Replace line 40 with a line of three fields.
    std::size_t pos = 0;
    for (int i = 0; i < 39; ++i) pos = fortiethBad.find('\n', pos) + 1;
    fortiethBad.insert(fortiethBad.find('\n', pos), " extra");
  }
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"empty", "", "invalid memory.stat format"},
      {"blank", "\n \n\t", "invalid memory.stat format"},
      {"line 40 with three fields", fortiethBad, "invalid memory.stat line format"},
      {"key alone", "anon 1\nfile\n", "invalid memory.stat line format"},
      {"three fields under a used key among other lines", "anon 1\nfuture a b\n\nfile 2 2",
       "invalid memory.stat line format"},
      {"bad repeat", "anon 1\nanon -1x", R"(parse float "-1x": invalid syntax)"},
      {"bad known value", "anon 1\nfile 2\nslab -\n", R"(parse float "-": invalid syntax)"},
      {"range", "anon 1e999\n", R"(parse float "1e999": value out of range)"},
  };
  for (const auto& c : cases) {
    MemoryStat s = garbage<MemoryStat>();
    const utils::Error err = parseMemoryStat(c.text, s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_TRUE(allZero(s)) << c.name;
  }
}

TEST(ParseMemoryStatLine, ExactlyTwoFields) {
  std::string_view key, value;
  ASSERT_FALSE(parseMemoryStatLine("pgfault 42", key, value));
  EXPECT_EQ(key, "pgfault");
  EXPECT_EQ(value, "42");
  EXPECT_EQ(parseMemoryStatLine("pgfault", key, value).Message(),
            "invalid memory.stat line format");
}

TEST(MemoryStatFormat, AllFiftyThreeValues) {
  MemoryStat s;
  ASSERT_FALSE(parseMemoryStat(numbered(tableOrder()), s));
  std::string want = "{";
  for (int i = 1; i <= 53; ++i) want += fmt::format("{}{}", i > 1 ? " " : "", i);
  want += "}";
  EXPECT_EQ(fmt::format("{}", s), want);
}

}  // namespace
}  // namespace corvid::lxc
