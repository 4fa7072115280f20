#include "internal/lxc/names.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeContainerName(c.name), c.safe) << c.name;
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

TEST(ContainerName, CheckedOnlyWhenSafe) {
  EXPECT_FALSE(ContainerName::Check(".."));
  EXPECT_FALSE(ContainerName::Check("a/b"));
  const auto checked = ContainerName::Check("c1");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->view(), "c1");
}

}  // namespace
}  // namespace corvid::lxc
