/*
 * Runs parseMemoryEvents over literal memory.events texts in two tables, one of texts that parse
 * and one of texts that fail. Accepted texts are compared as whole key and count lists through
 * eventsOf, so a missing, extra or misplaced key fails the case. Both loops hand the parser a
 * vector that already holds an entry, which shows that old content goes on success and on failure
 * alike.
 */
#include "internal/lxc/memory_events.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvid::lxc {
namespace {

using Events = std::vector<std::pair<std::string, double>>;

// Keeps the order the parser produced, so comparing the result with a literal list checks sorting
// as well as content.
Events eventsOf(const std::vector<MemoryEvent>& events) {
  Events out;
  for (const MemoryEvent& e : events) out.emplace_back(std::string(e.Key), e.Count);
  return out;
}

// Sorting is by bytes, so oom_group_kill comes before oom_kill although the kernel text has them
// the other way round. With "oom 1", "max 2", "oom 9" the later oom is dropped, leaving max 2 and
// oom 1.
TEST(ParseMemoryEvents, EveryKeySortedOnce) {
  struct Case {
    const char* name;
    std::string text;
    Events want;
  } cases[] = {
      {"linux 6.x",
       "low 0\nhigh 12\nmax 3\noom 2\noom_kill 1\noom_group_kill 0\n",
       {{"high", 12}, {"low", 0}, {"max", 3}, {"oom", 2}, {"oom_group_kill", 0}, {"oom_kill", 1}}},
      {"linux 5.10, no oom_group_kill, no trailing line feed",
       "low 0\nhigh 0\nmax 0\noom 0\noom_kill 0",
       {{"high", 0}, {"low", 0}, {"max", 0}, {"oom", 0}, {"oom_kill", 0}}},
      {"a key a newer kernel adds",
       "low 0\nhigh 0\nmax 0\noom 0\noom_kill 4\noom_group_kill 0\nsock_throttled 7\n",
       {{"high", 0},
        {"low", 0},
        {"max", 0},
        {"oom", 0},
        {"oom_group_kill", 0},
        {"oom_kill", 4},
        {"sock_throttled", 7}}},
      {"first line of a key counts", "oom 1\nmax 2\noom 9\n", {{"max", 2}, {"oom", 1}}},
      {"blank lines, tabs and CR", "\n low\t5\r\n\n  \nhigh 6 \n", {{"high", 6}, {"low", 5}}},
  };
  for (const auto& c : cases) {
    std::vector<MemoryEvent> events = {{"stale", -1}};
    const utils::Error err = parseMemoryEvents(c.text, events);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(eventsOf(events), c.want) << c.name;
  }
}

// Several cases put a good "low 0" line before the bad one: what was read before the failure must
// not reach the caller either.
TEST(ParseMemoryEvents, FailuresGiveNoEvents) {
  struct Case {
    const char* name;
    std::string text;
    std::string err;
  } cases[] = {
      {"empty", "", "invalid memory.events format"},
      {"blank", " \n\n", "invalid memory.events format"},
      {"key alone", "low 0\nhigh\n", "invalid memory.events line format"},
      {"three fields", "low 0 1\n", "invalid memory.events line format"},
      {"key that is no word", "low 0\n\xff\xfe 1\n", "invalid memory.events line format"},
      {"key with a quote", "lo\"w 0\n", "invalid memory.events line format"},
      {"bad count", "low 0\noom_kill many\n", R"(parse float "many": invalid syntax)"},
  };
  for (const auto& c : cases) {
    std::vector<MemoryEvent> events = {{"stale", -1}};
    EXPECT_EQ(parseMemoryEvents(c.text, events).Message(), c.err) << c.name;
    EXPECT_TRUE(events.empty()) << c.name;
  }
}

}  // namespace
}  // namespace corvid::lxc
