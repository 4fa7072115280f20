#include "pkg/ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace corvid::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<RateLimiter> mustMake(std::chrono::nanoseconds interval, std::int64_t size) {
  auto [limiter, err] = NewRateLimiter(interval, size);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_NE(limiter, nullptr);
  return std::move(limiter);
}

// Takes tokens until the bucket refuses; gives how many were taken.
int drain(RateLimiter& limiter) {
  int n = 0;
  while (!limiter.Get()) ++n;
  return n;
}

TEST(NewRateLimiterTest, RejectsBadArguments) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    std::string want;
  };
  const Case cases[] = {
      {0ns, 0, "limit must be greater than zero"},  // the size is checked first
      {-1s, -3, "limit must be greater than zero"},
      {1s, 0, "limit must be greater than zero"},
      {1s, -1, "limit must be greater than zero"},
      {0ns, 5, "invalid limit"},
      {-1ns, 5, "invalid limit"},
      {-1h, 5, "invalid limit"},
  };
  for (const auto& c : cases) {
    auto [limiter, err] = NewRateLimiter(c.interval, c.size);
    EXPECT_EQ(limiter, nullptr) << c.want;
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want) << "interval " << c.interval.count() << " size " << c.size;
  }
}

TEST(RateLimiterTest, StartsFullAndRefusesWhenEmpty) {
  auto limiter = mustMake(1h, 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter->Get()) << "token " << i;
  const utils::Error& err = limiter->Get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "rate limited");
  // A refusal takes nothing away: the bucket stays empty, not negative.
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiterTest, TickAddsExactlyOneTokenToBucketOfOne) {
  auto limiter = mustMake(150ms, 1);
  EXPECT_FALSE(limiter->Get());
  EXPECT_TRUE(limiter->Get());
  std::this_thread::sleep_for(250ms);  // one tick at 150ms
  EXPECT_FALSE(limiter->Get());
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiterTest, NoTokenBeforeFirstTick) {
  auto limiter = mustMake(400ms, 2);
  EXPECT_EQ(drain(*limiter), 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(drain(*limiter), 0);
}

TEST(RateLimiterTest, RefillCountsTicksDuringPause) {
  constexpr auto kInterval = 100ms;
  const auto created = Clock::now();
  auto limiter = mustMake(kInterval, 100);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(limiter->Get()) << "token " << i;
  ASSERT_TRUE(limiter->Get()) << "the 101st call must be refused";
  const auto drained = Clock::now();
  // Only counts when no tick fell into the burst.
  ASSERT_LT(drained - created, kInterval);

  std::this_thread::sleep_for(550ms);
  const int refilled = drain(*limiter);
  const auto counted = Clock::now();
  // Ticks fall at creation + k * interval; at most those within the pause can
  // have added a token, and about five of them did.
  const auto maxTicks = (counted - created) / kInterval;
  EXPECT_LE(refilled, maxTicks);
  EXPECT_GE(refilled, 3);
}

TEST(RateLimiterTest, IdleTicksNeverOverfillTheBucket) {
  auto limiter = mustMake(10ms, 3);
  EXPECT_EQ(drain(*limiter), 3);
  std::this_thread::sleep_for(300ms);  // about thirty ticks
  EXPECT_EQ(drain(*limiter), 3);
}

TEST(RateLimiterTest, ConcurrentGetHandsOutEachTokenOnce) {
  constexpr int kSize = 2000;
  auto limiter = mustMake(1h, kSize);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (!limiter->Get()) granted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(granted.load(), kSize);
  EXPECT_TRUE(limiter->Get());
}

TEST(RateLimiterTest, ConcurrentGetWhileRefillingStaysWithinTicks) {
  constexpr auto kInterval = 5ms;
  constexpr int kSize = 20;
  const auto created = Clock::now();
  auto limiter = mustMake(kInterval, kSize);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  const auto until = created + 200ms;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < until) {
        if (!limiter->Get()) granted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto ticks = (Clock::now() - created) / kInterval;
  EXPECT_LE(granted.load(), kSize + ticks);
  EXPECT_GE(granted.load(), kSize);
}

TEST(RateLimiterTest, StopEndsRefill) {
  auto limiter = mustMake(10ms, 1);
  EXPECT_FALSE(limiter->Get());
  limiter->Stop();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(limiter->Get()) << "no tick may add a token after Stop";
  limiter->Stop();  // a second Stop is harmless
}

TEST(RateLimiterTest, StopKeepsTokensAtHand) {
  auto limiter = mustMake(1h, 2);
  limiter->Stop();
  EXPECT_EQ(drain(*limiter), 2);
}

TEST(RateLimiterTest, DestroyingWithLongIntervalDoesNotWaitForTick) {
  const auto start = Clock::now();
  { auto limiter = mustMake(24h, 1); }
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(RateLimiterTest, HugeIntervalDoesNotOverflow) {
  auto limiter = mustMake(std::chrono::nanoseconds::max(), 1);
  EXPECT_FALSE(limiter->Get());
  EXPECT_TRUE(limiter->Get());
}

}  // namespace
}  // namespace corvid::ratelimit
