#include "internal/lxc/names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvid::lxc {
namespace {

TEST(SplitContainerNames, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"c1", {"c1"}},
      {"  c1  c2\n", {"c1", "c2"}},
      {"c1\tc2\r\nc3", {"c1", "c2", "c3"}},
      {"a\xc2\xa0"
       "b",
       {"a", "b"}},  // no-break space
      {"a\xe3\x80\x80"
       "b",
       {"a", "b"}},  // ideographic space
      {"a\xe2\x80\xa8"
       "b",
       {"a", "b"}},  // line separator
      {"caf\xc3\xa9 x", {"caf\xc3\xa9", "x"}},
      {"\xff"
       "a b\xc2",
       {"\xff"
        "a",
        "b\xc2"}},  // stray bytes stay in names
  };
  for (const auto& c : cases) EXPECT_EQ(splitContainerNames(c.in), c.want) << c.in;
}

TEST(IsSafeContainerName, Table) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"c1", true},
      {"web-01.example", true},
      {"...", true},
      {".hidden", true},
      {"a b", true},
      {"caf\xc3\xa9", true},       // café
      {"\xf0\x9f\x90\xa6", true},  // a four-byte character
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"\xff", false},
      {"a\x80", false},               // stray continuation byte
      {"\xc0\xaf", false},            // overlong "/"
      {"\xed\xa0\x80", false},        // surrogate
      {"\xf4\x90\x80\x80", false},    // beyond U+10FFFF
      {"\xe2\x82", false},            // cut short
      {"\x1b[31mred\x1b[0m", false},  // an ANSI colour sequence
      {"web\x7f", false},
      {"\x01", false},
      {"a\xc2\x9b"
       "2J",
       false},  // the one-byte CSI, U+009B
      {"a\xc2\xa0"
       "b",
       true},  // a no-break space is no control
      // As long as a file name may be, and no longer, whatever its characters.
      {std::string(kMaxContainerNameLength, 'a'), true},
      {std::string(kMaxContainerNameLength + 1, 'a'), false},
      {"a" + std::string(kMaxContainerNameLength - 1, 'b').replace(0, 2, "\xc3\xa9"), true},
      {std::string(kMaxContainerNameLength - 1, 'a') + "\xc3\xa9", false},
      {std::string(100 << 20, 'a'), false},
  };
  EXPECT_EQ(kMaxContainerNameLength, 255u);  // Linux's NAME_MAX
  for (const auto& c : cases) {
    EXPECT_EQ(IsSafeContainerName(c.name), c.safe)
        << c.name.substr(0, 64) << " (" << c.name.size() << " bytes)";
  }
}

TEST(ShownName, LongNamesShowTheirStartAndLength) {
  const std::string limit(kShownNameLength, 'a');
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"..", "\"..\""},
      {"a\nb", "\"a\\nb\""},
      {limit, "\"" + limit + "\""},
      {limit + "b", "\"" + limit + "\"... (" + std::to_string(kShownNameLength + 1) + " bytes)"},
      {std::string(100 << 20, 'x'),
       "\"" + std::string(kShownNameLength, 'x') + "\"... (104857600 bytes)"},
      // A character that the cut would split is left out whole.
      {std::string(kShownNameLength - 1, 'a') + "\xc3\xa9zz",
       "\"" + std::string(kShownNameLength - 1, 'a') + "\"... (" +
           std::to_string(kShownNameLength + 3) + " bytes)"},
      // Control bytes are escaped in the part shown, as everywhere.
      {"\x1b[31m" + std::string(200, 'r'),
       "\"\\x1b[31m" + std::string(kShownNameLength - 5, 'r') + "\"... (205 bytes)"},
  };
  for (const auto& c : cases) {
    const std::string shown = ShownName(c.name);
    EXPECT_EQ(shown, c.want) << c.name.size();
    EXPECT_LE(shown.size(), 4 * kShownNameLength + 32);
  }
}

TEST(CheckContainerNames, SortsSafeNamesOnceAndKeepsUnsafeOnesInOrder) {
  const std::vector<std::string> names = {"web", "db",       "web", "..",        "a/b",
                                          ".",   "\x1b[31m", "db",  "cache\x7f", "cache"};
  CheckedNames got;
  CheckContainerNames(names, got);
  std::vector<std::string_view> safe;
  for (ContainerName name : got.safe) safe.push_back(name.view());
  EXPECT_EQ(safe, (std::vector<std::string_view>{"cache", "db", "web"}));
  EXPECT_EQ(got.unsafe, (std::vector<std::string_view>{"..", "a/b", ".", "\x1b[31m", "cache\x7f"}));
  // The views point into the listing.
  EXPECT_EQ(got.unsafe.front().data(), names[3].data());

  // A listing already in order still loses its repeats.
  const std::vector<std::string> sorted = {"cache", "db", "db", "web"};
  CheckContainerNames(sorted, got);
  safe.clear();
  for (ContainerName name : got.safe) safe.push_back(name.view());
  EXPECT_EQ(safe, (std::vector<std::string_view>{"cache", "db", "web"}));

  // A second listing replaces the first.
  CheckContainerNames({}, got);
  EXPECT_TRUE(got.safe.empty() && got.unsafe.empty());
}

TEST(CheckContainerNames, StopsAtTheDeadline) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("c" + std::to_string(19999 - i));
  names.push_back("..");
  CheckedNames got;
  // A deadline that has passed: nothing is checked, nothing kept.
  const utils::Error late = CheckContainerNames(names, got, utils::Clock::now());
  EXPECT_EQ(late.Message(),
            "the scrape deadline passed while checking the listed names (0 of 20001 checked)");
  EXPECT_TRUE(got.safe.empty() && got.unsafe.empty());
  // One still ahead: all of them, sorted.
  const utils::Error err =
      CheckContainerNames(names, got, utils::Clock::now() + std::chrono::hours(1));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.safe.size(), 20000u);
  EXPECT_EQ(got.safe.front().view(), "c0");
  EXPECT_EQ(got.unsafe, (std::vector<std::string_view>{".."}));
}

TEST(ContainerName, CheckedOnlyWhenSafe) {
  EXPECT_FALSE(ContainerName::Check(".."));
  EXPECT_FALSE(ContainerName::Check("a/b"));
  const auto checked = ContainerName::Check("c1");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->view(), "c1");
}

}  // namespace
}  // namespace corvid::lxc
