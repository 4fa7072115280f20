#include "internal/lxc/pending_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvid::lxc {
namespace {

using Calls = PendingCalls<int>;
using Outcome = Calls::Outcome;
using std::chrono::milliseconds;

// A call that blocks until the test opens the gate, as statvfs does on a
// file system whose server does not answer.
class Gate {
 public:
  void Open() {
    {
      const std::lock_guard lock(mu_);
      open_ = true;
    }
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

// Waits, within a bound only a hung worker would reach, until `done` holds.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return done();
}

std::vector<Outcome> outcomes(const std::vector<Calls::Answer>& answers) {
  std::vector<Outcome> out;
  for (const Calls::Answer& a : answers) out.push_back(a.outcome);
  return out;
}

// Hands `calls()` over with a short deadline until the first of them has
// started and is still out at the deadline (kLate): a worker may start later
// than any fixed deadline on a loaded machine, and a call not started is
// never made, so each try before that must find it not started. The
// answers of the try that saw it late.
template <typename MakeCalls>
std::vector<Calls::Answer> runUntilLate(Calls& calls, std::size_t threads, MakeCalls makeCalls,
                                        const std::atomic<int>& entered) {
  for (int attempt = 1; attempt <= 500; ++attempt) {
    std::vector<Calls::Answer> got =
        calls.Run(makeCalls(), utils::Clock::now() + milliseconds(attempt * 2), threads);
    if (!got.empty() && got[0].outcome == Outcome::kLate) return got;
    EXPECT_EQ(got.at(0).outcome, Outcome::kNotStarted) << attempt;
    EXPECT_EQ(entered.load(), 0) << attempt;
  }
  ADD_FAILURE() << "the blocking call never started";
  return {};
}

// Batches whose calls all return: every answer is its own call's, in order,
// and never more calls run at once than the batch's threads.
TEST(PendingCallsTest, AllCallsReturn) {
  struct Case {
    const char* name;
    int calls;
    std::size_t threads;
    bool sameKeys;  // every call of the batch has the key "c"
  };
  const Case cases[] = {
      {"none", 0, 4, false},
      {"one", 1, 4, false},
      {"fewer than threads", 3, 4, false},
      {"as many as threads", 4, 4, false},
      {"more than threads", 50, 4, false},
      {"one thread", 20, 1, false},
      {"zero threads means one", 5, 0, false},
      {"one key twice", 2, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    std::atomic<int> inFlight{0}, most{0}, made{0};
    std::vector<Calls::Call> batch;
    for (int i = 0; i < c.calls; ++i) {
      batch.push_back({c.sameKeys ? "c" : "c" + std::to_string(i), [&, i] {
                         const int now = inFlight.fetch_add(1) + 1;
                         int seen = most.load();
                         while (now > seen && !most.compare_exchange_weak(seen, now)) {
                         }
                         std::this_thread::yield();
                         inFlight.fetch_sub(1);
                         ++made;
                         return 100 + i;
                       }});
    }
    const std::vector<Calls::Answer> got =
        calls.Run(std::move(batch), utils::kNoDeadline, c.threads);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.calls));
    for (int i = 0; i < c.calls; ++i) {
      if (c.sameKeys && i > 0) {
        // The first of the key is out while the batch is handed over.
        EXPECT_EQ(got[i].outcome, Outcome::kStillPending) << i;
        continue;
      }
      EXPECT_EQ(got[i].outcome, Outcome::kReturned) << i;
      EXPECT_EQ(got[i].result, 100 + i) << i;
    }
    EXPECT_EQ(made.load(), c.sameKeys ? 1 : c.calls);
    EXPECT_LE(most.load(), static_cast<int>(std::max<std::size_t>(c.threads, 1)));
    EXPECT_LE(calls.Workers(), std::max<std::size_t>(c.threads, 1));
    EXPECT_EQ(calls.Pending(), 0u);
    // Returned, so each key may be asked again at once.
    std::vector<Calls::Call> again;
    again.push_back({"c0", [] { return 7; }});
    const std::vector<Calls::Answer> next = calls.Run(std::move(again), utils::kNoDeadline, 1);
    EXPECT_EQ(outcomes(next), std::vector<Outcome>{Outcome::kReturned});
    EXPECT_EQ(next[0].result, 7);
  }
}

// A deadline already passed makes no call.
TEST(PendingCallsTest, ADeadlinePassedMakesNoCall) {
  Calls calls;
  std::atomic<int> made{0};
  std::vector<Calls::Call> batch;
  for (int i = 0; i < 3; ++i) {
    batch.push_back({"c" + std::to_string(i), [&] { return ++made; }});
  }
  const std::vector<Calls::Answer> got = calls.Run(std::move(batch), utils::Clock::now(), 4);
  EXPECT_EQ(outcomes(got), std::vector<Outcome>(3, Outcome::kNotStarted));
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(calls.Pending(), 0u);
  EXPECT_EQ(calls.Workers(), 0u);
}

// A call still out at the deadline stays pending: its key is not asked
// again while it is, other keys are, and once it returns it is asked again.
TEST(PendingCallsTest, ACallOutAtTheDeadlineIsNotAskedAgainUntilItReturns) {
  Calls calls;
  Gate gate;
  std::atomic<int> entered{0}, startedAgain{0};
  const auto blocking = [&] {
    std::vector<Calls::Call> batch;
    batch.push_back({"nfs", [&] {
                       ++entered;
                       gate.Pass();
                       return 7;
                     }});
    return batch;
  };
  ASSERT_EQ(outcomes(runUntilLate(calls, 1, blocking, entered)),
            std::vector<Outcome>{Outcome::kLate});
  EXPECT_EQ(calls.Pending(), 1u);
  const std::size_t workers = calls.Workers();
  for (int scrape = 0; scrape < 5; ++scrape) {
    std::vector<Calls::Call> again;
    again.push_back({"nfs", [&] { return ++startedAgain; }});
    EXPECT_EQ(outcomes(calls.Run(std::move(again), utils::kNoDeadline, 1)),
              std::vector<Outcome>{Outcome::kStillPending});
  }
  // No thread was started for the asks that were not made.
  EXPECT_EQ(calls.Workers(), workers);
  EXPECT_EQ(calls.Pending(), 1u);
  // Other keys are not held up by it.
  std::vector<Calls::Call> other;
  other.push_back({"local", [] { return 1; }});
  const std::vector<Calls::Answer> local = calls.Run(std::move(other), utils::kNoDeadline, 1);
  ASSERT_EQ(outcomes(local), std::vector<Outcome>{Outcome::kReturned});
  EXPECT_EQ(local[0].result, 1);
  // A batch whose deadline has passed tells the pending key from the others.
  std::vector<Calls::Call> over;
  over.push_back({"nfs", [&] { return ++startedAgain; }});
  over.push_back({"local", [&] { return ++startedAgain; }});
  EXPECT_EQ(outcomes(calls.Run(std::move(over), utils::Clock::now(), 1)),
            (std::vector<Outcome>{Outcome::kStillPending, Outcome::kNotStarted}));

  gate.Open();
  ASSERT_TRUE(eventually([&] { return calls.Pending() == 0; }));
  EXPECT_EQ(entered.load(), 1);
  EXPECT_EQ(startedAgain.load(), 0);
  std::vector<Calls::Call> next;
  next.push_back({"nfs", [] { return 8; }});
  const std::vector<Calls::Answer> got = calls.Run(std::move(next), utils::kNoDeadline, 1);
  ASSERT_EQ(outcomes(got), std::vector<Outcome>{Outcome::kReturned});
  EXPECT_EQ(got[0].result, 8);
}

// Calls no worker has started by the deadline are never made, not even
// once the worker that held them up is free; a later batch asks again.
TEST(PendingCallsTest, CallsNotStartedAtTheDeadlineAreNeverMade) {
  Calls calls(milliseconds(1));
  Gate gate;
  std::atomic<int> entered{0}, made{0};
  const auto batch = [&] {
    std::vector<Calls::Call> b;
    b.push_back({"hung", [&] {
                   ++entered;
                   gate.Pass();
                   return 0;
                 }});
    b.push_back({"b", [&] { return ++made; }});
    b.push_back({"c", [&] { return ++made; }});
    return b;
  };
  // One thread, in the first call.
  EXPECT_EQ(outcomes(runUntilLate(calls, 1, batch, entered)),
            (std::vector<Outcome>{Outcome::kLate, Outcome::kNotStarted, Outcome::kNotStarted}));
  EXPECT_EQ(calls.Pending(), 1u);
  gate.Open();
  // Every worker has ended (the idle time is short), so whatever a worker
  // would have made after the hung call, it has made.
  ASSERT_TRUE(eventually([&] { return calls.Workers() == 0; }));
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(calls.Pending(), 0u);
  std::vector<Calls::Call> again;
  again.push_back({"b", [&] { return ++made; }});
  const std::vector<Calls::Answer> got = calls.Run(std::move(again), utils::kNoDeadline, 1);
  ASSERT_EQ(outcomes(got), std::vector<Outcome>{Outcome::kReturned});
  EXPECT_EQ(got[0].result, 1);
}

// A call that overruns its bound is waited for no longer, while the others
// of its batch are.
TEST(PendingCallsTest, ACallPastItsBoundIsLeftLate) {
  Calls calls;
  Gate gate;
  std::vector<Calls::Call> batch;
  batch.push_back({"monitor", [&] {
                     gate.Pass();
                     return 1;
                   }});
  for (int i = 0; i < 8; ++i) {
    batch.push_back({"c" + std::to_string(i), [i] { return 10 + i; }});
  }
  const std::vector<Calls::Answer> got =
      calls.Run(std::move(batch), utils::kNoDeadline, 2, milliseconds(300));
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].outcome, Outcome::kLate);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(got[i + 1].outcome, Outcome::kReturned) << i;
    EXPECT_EQ(got[i + 1].result, 10 + i) << i;
  }
  EXPECT_EQ(calls.Pending(), 1u);
  gate.Open();
  ASSERT_TRUE(eventually([&] { return calls.Pending() == 0; }));
}

// A dead server under many containers, asked by many scrapes: one thread
// per container, never one per scrape, and never more than the batch's
// threads started for one batch.
TEST(PendingCallsTest, ADeadServerHoldsOneThreadPerKey) {
  constexpr int kKeys = 6;
  constexpr std::size_t kThreads = 4;
  Calls calls(milliseconds(1));
  Gate gate;
  std::array<std::atomic<int>, kKeys> made{};
  const auto batch = [&] {
    std::vector<Calls::Call> b;
    for (int k = 0; k < kKeys; ++k) {
      b.push_back({"c" + std::to_string(k), [&gate, &made, k] {
                     ++made[k];
                     gate.Pass();
                     return k;
                   }});
    }
    return b;
  };
  // Scrapes until every key's call has started.
  for (int scrape = 0; scrape < 1000 && calls.Pending() < kKeys; ++scrape) {
    for (const Calls::Answer& a :
         calls.Run(batch(), utils::Clock::now() + milliseconds(2), kThreads)) {
      EXPECT_NE(a.outcome, Outcome::kReturned);
    }
  }
  ASSERT_EQ(calls.Pending(), static_cast<std::size_t>(kKeys));
  for (int scrape = 0; scrape < 4; ++scrape) {
    EXPECT_EQ(outcomes(calls.Run(batch(), utils::Clock::now() + milliseconds(2), kThreads)),
              std::vector<Outcome>(kKeys, Outcome::kStillPending));
  }
  // The idle ones end; the hung ones are one per key.
  ASSERT_TRUE(eventually([&] { return calls.Workers() == kKeys; }));
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(made[k].load(), 1) << k;
  gate.Open();
  ASSERT_TRUE(eventually([&] { return calls.Pending() == 0; }));
  ASSERT_TRUE(eventually([&] { return calls.Workers() == 0; }));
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
        std::vector<Calls::Call> batch;
        for (int j = 0; j < 2; ++j) {
          const int k = (t + round + j) % kKeys;
          batch.push_back({"c" + std::to_string(k), [&, k] {
                             if (running[k].fetch_add(1) != 0) overlapped = true;
                             std::this_thread::yield();
                             running[k].fetch_sub(1);
                             return 100 + k;
                           }});
        }
        const std::vector<Calls::Answer> got = calls.Run(std::move(batch), utils::kNoDeadline, 2);
        for (int j = 0; j < 2; ++j) {
          const int k = (t + round + j) % kKeys;
          if (got[j].outcome == Outcome::kStillPending) continue;
          if (got[j].outcome != Outcome::kReturned || got[j].result != 100 + k) ++wrong;
          ++done;
        }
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
// went away) harms nothing, and what it owns is let go.
TEST(PendingCallsTest, ACallMayOutliveItsPendingCalls) {
  Gate gate;
  std::atomic<int> entered{0};
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  {
    Calls calls;
    const auto batch = [&] {
      std::vector<Calls::Call> b;
      b.push_back({"nfs", [&gate, &entered, owned] {
                     ++entered;
                     gate.Pass();
                     return *owned;
                   }});
      return b;
    };
    EXPECT_EQ(outcomes(runUntilLate(calls, 1, batch, entered)),
              std::vector<Outcome>{Outcome::kLate});
  }
  owned.reset();
  EXPECT_FALSE(watch.expired());
  gate.Open();
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
}

// Idle workers take the next batches instead of new threads being made.
TEST(PendingCallsTest, IdleWorkersAreReused) {
  Calls calls;
  for (int i = 0; i < 50; ++i) {
    std::vector<Calls::Call> batch;
    batch.push_back({"c", [i] { return i; }});
    const std::vector<Calls::Answer> got = calls.Run(std::move(batch), utils::kNoDeadline, 4);
    ASSERT_EQ(outcomes(got), std::vector<Outcome>{Outcome::kReturned});
    EXPECT_EQ(got[0].result, i);
  }
  // The worker counts as idle before the batch's gathering is woken, so one
  // thread made every call.
  EXPECT_EQ(calls.Workers(), 1u);
}

}  // namespace
}  // namespace corvid::lxc
