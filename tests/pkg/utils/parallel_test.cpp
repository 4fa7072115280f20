#include "pkg/utils/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvid::utils {
namespace {

TEST(RunAll, RunsEveryJobTheFirstOnTheCallingThread) {
  constexpr int kJobs = 5;
  std::vector<std::thread::id> ran(kJobs);
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&ran, i] { ran[i] = std::this_thread::get_id(); });
  }
  RunAll(jobs);
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  for (int i = 1; i < kJobs; ++i) EXPECT_NE(ran[i], std::thread::id()) << i;
  RunAll({});  // nothing to run
}

// A job's exception reaches the caller only after every other job is done,
// whichever job threw.
TEST(RunAll, AThrowingJobIsThrownHereAfterTheOthersFinished) {
  for (int throwing = 0; throwing < 3; ++throwing) {
    SCOPED_TRACE(throwing);
    std::atomic<int> finished{0};
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 3; ++i) {
      jobs.emplace_back([&finished, i, throwing] {
        if (i == throwing) throw std::runtime_error("job failed");
        ++finished;
      });
    }
    EXPECT_THROW(RunAll(jobs), std::runtime_error);
    EXPECT_EQ(finished.load(), 2);
  }
}

// Two threads taking positions from both ends take each position once: the
// front in order from 0, the back downwards and never below its bound, and
// they stop where they met. A front that stalls leaves the back all it may
// take; a back that takes nothing leaves the front everything.
TEST(TwoEnds, EachPositionIsTakenOnceFromOneEnd) {
  struct Case {
    std::size_t n, backMost;
    bool frontStalls;  // the front starts once the back has stopped
  } cases[] = {
      {0, 0, false},     {1, 1, false},  {2, 0, false},   {1000, 625, false},
      {1000, 625, true}, {7, 100, true}, {5000, 0, true}, {100000, 62500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " backMost " << c.backMost
                                    << (c.frontStalls ? " front stalls" : ""));
    TwoEnds ends(c.n, c.backMost);
    EXPECT_EQ(ends.BackFrom(), c.n - std::min(c.n, c.backMost));
    std::vector<std::size_t> front, back;
    auto takeFront = [&] {
      for (std::size_t i = 0; ends.Front(i);) front.push_back(i);
    };
    auto takeBack = [&] {
      for (std::size_t i = 0; ends.Back(i);) back.push_back(i);
    };
    if (c.frontStalls) {
      takeBack();
      takeFront();
    } else {
      const std::function<void()> jobs[] = {takeFront, takeBack};
      RunAll(jobs);
    }
    const std::size_t met = ends.Met();
    ASSERT_EQ(front.size() + back.size(), c.n);
    for (std::size_t k = 0; k < front.size(); ++k) ASSERT_EQ(front[k], k);
    for (std::size_t k = 0; k < back.size(); ++k) ASSERT_EQ(back[k], c.n - 1 - k);
    EXPECT_EQ(met, front.size());
    EXPECT_LE(back.size(), c.backMost);
    if (c.frontStalls) {
      EXPECT_EQ(back.size(), std::min(c.n, c.backMost));
    }
    std::size_t i = 0;
    EXPECT_FALSE(ends.Front(i));
    EXPECT_FALSE(ends.Back(i));
  }
}

}  // namespace
}  // namespace corvid::utils
