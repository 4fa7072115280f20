#include "internal/lxc/pending_calls.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvid::lxc {
namespace {

using Calls = PendingCalls<int>;

// A call that blocks until the test opens the gate, as statvfs does on a
// file system whose server does not answer.
class Gate {
 public:
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(PendingCallsTest, GivesTheResultOfACallThatReturns) {
  Calls calls;
  Calls::Ticket ticket;
  ASSERT_EQ(calls.Begin(
                "web", [] { return 42; }, ticket),
            Calls::Start::kStarted);
  int got = 0;
  ASSERT_TRUE(Calls::Wait(ticket, utils::kNoDeadline, got));
  EXPECT_EQ(got, 42);
  EXPECT_EQ(calls.Pending(), 0u);
  // Returned, so the key may be asked again at once.
  ASSERT_EQ(calls.Begin(
                "web", [] { return 43; }, ticket),
            Calls::Start::kStarted);
  ASSERT_TRUE(Calls::Wait(ticket, utils::kNoDeadline, got));
  EXPECT_EQ(got, 43);
  // An empty ticket has nothing to wait for.
  EXPECT_FALSE(Calls::Wait(Calls::Ticket{}, utils::kNoDeadline, got));
}

TEST(PendingCallsTest, ABlockedCallIsNotAskedAgainUntilItReturns) {
  Calls calls;
  Gate gate;
  Calls::Ticket blocked;
  ASSERT_EQ(calls.Begin(
                "nfs",
                [&] {
                  gate.Pass();
                  return 7;
                },
                blocked),
            Calls::Start::kStarted);
  int got = 0;
  // The scrape's deadline has passed: no result, the call goes on.
  EXPECT_FALSE(Calls::Wait(blocked, utils::Clock::now(), got));
  std::atomic<int> startedAgain{0};
  for (int scrape = 0; scrape < 5; ++scrape) {
    Calls::Ticket again;
    EXPECT_EQ(calls.Begin(
                  "nfs",
                  [&] {
                    ++startedAgain;
                    return 0;
                  },
                  again),
              Calls::Start::kStillPending);
    EXPECT_FALSE(again);
  }
  EXPECT_EQ(calls.Workers(), 1u);
  EXPECT_EQ(calls.Pending(), 1u);
  // Other keys are not held up by it.
  Calls::Ticket other;
  ASSERT_EQ(calls.Begin(
                "local", [] { return 1; }, other),
            Calls::Start::kStarted);
  ASSERT_TRUE(Calls::Wait(other, utils::kNoDeadline, got));
  EXPECT_EQ(got, 1);

  gate.Open();
  ASSERT_TRUE(Calls::Wait(blocked, utils::kNoDeadline, got));
  EXPECT_EQ(got, 7);
  EXPECT_EQ(calls.Pending(), 0u);
  EXPECT_EQ(startedAgain.load(), 0);
  Calls::Ticket next;
  ASSERT_EQ(calls.Begin(
                "nfs", [] { return 8; }, next),
            Calls::Start::kStarted);
  ASSERT_TRUE(Calls::Wait(next, utils::kNoDeadline, got));
  EXPECT_EQ(got, 8);
}

// A dead server under many containers, asked by many scrapes: one thread
// per container, never one per scrape.
TEST(PendingCallsTest, ADeadServerHoldsOneThreadPerKey) {
  constexpr int kKeys = 6, kScrapes = 4;
  Calls calls;
  Gate gate;
  std::vector<Calls::Ticket> first(kKeys);
  for (int scrape = 0; scrape < kScrapes; ++scrape) {
    for (int k = 0; k < kKeys; ++k) {
      Calls::Ticket ticket;
      const auto start = calls.Begin(
          "c" + std::to_string(k),
          [&gate, k] {
            gate.Pass();
            return k;
          },
          ticket);
      EXPECT_EQ(start, scrape == 0 ? Calls::Start::kStarted : Calls::Start::kStillPending);
      if (scrape == 0) first[k] = ticket;
    }
  }
  EXPECT_EQ(calls.Workers(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(calls.Pending(), static_cast<std::size_t>(kKeys));
  gate.Open();
  for (int k = 0; k < kKeys; ++k) {
    int got = -1;
    ASSERT_TRUE(Calls::Wait(first[k], utils::kNoDeadline, got));
    EXPECT_EQ(got, k);
  }
  EXPECT_EQ(calls.Pending(), 0u);
}

// Scrapes on several threads at once ask for the same few keys: each gets
// its own key's result, and no key's call ever runs twice at a time.
TEST(PendingCallsTest, ConcurrentScrapes) {
  constexpr int kKeys = 3, kThreads = 6, kRounds = 300;
  Calls calls;
  std::array<std::atomic<int>, kKeys> running{};
  std::atomic<bool> overlapped{false};
  std::atomic<int> wrong{0}, done{0};
  std::vector<std::thread> scrapes;
  for (int t = 0; t < kThreads; ++t) {
    scrapes.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int k = (t + round) % kKeys;
        Calls::Ticket ticket;
        const auto start = calls.Begin(
            "c" + std::to_string(k),
            [&, k] {
              if (running[k].fetch_add(1) != 0) overlapped = true;
              std::this_thread::yield();
              running[k].fetch_sub(1);
              return 100 + k;
            },
            ticket);
        if (start != Calls::Start::kStarted) continue;
        int got = 0;
        if (!Calls::Wait(ticket, utils::kNoDeadline, got) || got != 100 + k) ++wrong;
        ++done;
      }
    });
  }
  for (auto& s : scrapes) s.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(done.load(), 0);
  EXPECT_EQ(calls.Pending(), 0u);
}

// A call that returns after its PendingCalls was dropped (the collector
// went away) harms nothing, and a kept ticket still gets the result.
TEST(PendingCallsTest, ACallMayOutliveItsPendingCalls) {
  Gate gate;
  Calls::Ticket ticket;
  {
    Calls calls;
    ASSERT_EQ(calls.Begin(
                  "nfs",
                  [&] {
                    gate.Pass();
                    return 5;
                  },
                  ticket),
              Calls::Start::kStarted);
  }
  gate.Open();
  int got = 0;
  ASSERT_TRUE(Calls::Wait(ticket, utils::kNoDeadline, got));
  EXPECT_EQ(got, 5);
}

// Idle workers take the next calls instead of new threads being made.
TEST(PendingCallsTest, IdleWorkersAreReused) {
  Calls calls;
  for (int i = 0; i < 50; ++i) {
    Calls::Ticket ticket;
    ASSERT_EQ(calls.Begin(
                  "c", [i] { return i; }, ticket),
              Calls::Start::kStarted);
    int got = -1;
    ASSERT_TRUE(Calls::Wait(ticket, utils::kNoDeadline, got));
    EXPECT_EQ(got, i);
  }
  // The worker is idle before its result can be seen (it holds the lock
  // from the one to the other), so one thread made every call.
  EXPECT_EQ(calls.Workers(), 1u);
}

}  // namespace
}  // namespace corvid::lxc
