/*
 * Runs parseCgroupEvents over literal cgroup.events texts and compares the four fields of a fresh
 * CgroupEvents with the expected ones, first for texts that must parse and then for texts that
 * must be refused with an exact message.
 */
#include "internal/lxc/cgroup_events.h"

#include <gtest/gtest.h>

#include <string>

namespace corvid::lxc {
namespace {

TEST(CgroupEventsTest, ReadsPopulatedAndFrozen) {
  struct Case {
    const char* what;
    std::string text;
    // With a flag false, the number beside it is expected to be 0, so a missing key and a key of
    // value 0 differ in the flag alone.
    bool hasPopulated;
    double populated;
    bool hasFrozen;
    double frozen;
  };
  const Case cases[] = {
      {"a running container", "populated 1\nfrozen 0\n", true, 1, true, 0},
      {"a frozen one", "populated 1\nfrozen 1\n", true, 1, true, 1},
      {"a kernel before the v2 freezer", "populated 1\n", true, 1, false, 0},
      {"keys in another order, others between", "frozen 1\nnew_key 7\npopulated 0\n", true, 0, true,
       1},
      {"the first line of a key counts", "frozen 1\nfrozen 0\n", false, 0, true, 1},
      {"blank lines and no final line feed", "\npopulated 1\n\nfrozen 1", true, 1, true, 1},
      {"empty", "", false, 0, false, 0},
      {"a bad line under another key is not read", "other x y\nfrozen 0\n", false, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CgroupEvents got;
    // An Error converts to true on failure, so ASSERT_FALSE demands success.
    ASSERT_FALSE(parseCgroupEvents(c.text, got));
    EXPECT_EQ(got.HasPopulated, c.hasPopulated);
    EXPECT_EQ(got.Populated, c.populated);
    EXPECT_EQ(got.HasFrozen, c.hasFrozen);
    EXPECT_EQ(got.Frozen, c.frozen);
  }
}

TEST(CgroupEventsTest, RefusesABadLineUnderItsKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"populated 1\nfrozen\n", "invalid cgroup.events line format"},
      {"frozen 0 1\n", "invalid cgroup.events line format"},
      {"populated 1\nfrozen yes\n", "parse float \"yes\": invalid syntax"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    CgroupEvents got;
    const utils::Error err = parseCgroupEvents(text, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), error);
    // A refusal leaves nothing half filled: in "populated 1\nfrozen\n" the first line is good, yet
    // HasPopulated must be false.
    EXPECT_FALSE(got.HasPopulated);
    EXPECT_FALSE(got.HasFrozen);
  }
}

}  // namespace
}  // namespace corvid::lxc
