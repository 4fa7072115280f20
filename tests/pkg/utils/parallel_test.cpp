#include "pkg/utils/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace corvid::utils
