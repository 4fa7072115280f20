#include "pkg/prom/shared_gather.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom {
namespace {

using namespace std::chrono_literals;

const Desc kRun("gathering", "number of the gathering", {});

double RunNumber(const Families& f) { return f.Family(0).Sample(0).Value(); }

// A registry whose one collector numbers its runs, records how many run at
// once and the deadline each run was given, and can be held inside a run
// until released.
class Gate {
 public:
  Gate() {
    EXPECT_FALSE(reg_.Register(testing::MakeCollector([this](Sink& s) { Run(s); })));
  }
  const Registry& Reg() const { return reg_; }
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  bool WaitInside(int runs) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return inside_ > 0 && started_ >= runs; });
  }
  int Started() {
    std::lock_guard l(mu_);
    return started_;
  }
  int MostAtOnce() {
    std::lock_guard l(mu_);
    return most_;
  }
  // The deadline that run `number` (from 1) was given.
  utils::Deadline DeadlineOf(int number) {
    std::lock_guard l(mu_);
    return number >= 1 && number <= static_cast<int>(deadlines_.size()) ? deadlines_[number - 1]
                                                                        : utils::Deadline{};
  }
  // Each run from now on lasts about this long.
  void Lasting(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    lasting_ = d;
  }
  void FailWith(const char* text) {
    std::lock_guard l(mu_);
    fail_ = text;
  }

 private:
  void Run(Sink& s) {
    std::unique_lock l(mu_);
    const int number = ++started_;
    deadlines_.push_back(s.Deadline());
    most_ = std::max(most_, ++inside_);
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_; });
    // Long enough that other scrapers arrive while this one runs.
    cv_.wait_for(l, std::max<std::chrono::microseconds>(lasting_, 200us), [] { return false; });
    --inside_;
    if (fail_ != nullptr) s.Fail(utils::Error(fail_));
    s.Gauge(kRun, {}, number);
  }

  Registry reg_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int started_ = 0, inside_ = 0, most_ = 0;
  std::vector<utils::Deadline> deadlines_;
  std::chrono::milliseconds lasting_{0};
  const char* fail_ = nullptr;
};

// Waits, within a bound, until `n` scrapes wait for a gathering another runs.
bool WaitForWaiting(SharedGather& shared, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shared.Waiting() < n) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs gathering 1 alone and gathering 2 for `late` scrapers that queued
// behind it, each gathering lasting `lasting`; gives the scrapers' threads,
// each of which then runs `after(i)`.
std::vector<std::thread> ServeTogether(Gate& gate, SharedGather& shared, int late,
                                       std::chrono::milliseconds lasting,
                                       const std::function<void(int)>& after) {
  gate.Hold();
  gate.Lasting(lasting);
  std::thread leader([&] {
    std::shared_ptr<const Families> f;
    EXPECT_FALSE(shared.Gather(f));
  });
  EXPECT_TRUE(gate.WaitInside(1));
  std::vector<std::thread> scrapers;
  for (int i = 0; i < late; ++i) {
    scrapers.emplace_back([&shared, after, i] {
      std::shared_ptr<const Families> f;
      EXPECT_FALSE(shared.Gather(f));
      EXPECT_EQ(RunNumber(*f), 2);
      after(i);
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shared.Waiting() < static_cast<std::size_t>(late) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  gate.Release();
  leader.join();
  return scrapers;
}

TEST(SharedGather, ALoneScraperGathersEveryTime) {
  Gate gate;
  SharedGather shared(gate.Reg());
  for (int i = 1; i <= 3; ++i) {
    std::shared_ptr<const Families> f;
    ASSERT_FALSE(shared.Gather(f));
    ASSERT_TRUE(f);
    EXPECT_EQ(RunNumber(*f), i);
  }
  EXPECT_EQ(gate.Started(), 3);
}

TEST(SharedGather, LateComersShareOneFreshGathering) {
  Gate gate;
  SharedGather shared(gate.Reg());
  gate.Hold();
  std::shared_ptr<const Families> first;
  std::thread leader([&] { EXPECT_FALSE(shared.Gather(first)); });
  ASSERT_TRUE(gate.WaitInside(1));

  // They arrive while gathering 1 runs, so none may be answered from it.
  constexpr int kLate = 16;
  std::vector<std::shared_ptr<const Families>> got(kLate);
  std::atomic<int> answered = 0;
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&, i] {
      EXPECT_FALSE(shared.Gather(got[i]));
      ++answered;
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shared.Waiting() < kLate && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(shared.Waiting(), kLate);
  EXPECT_EQ(answered, 0);
  gate.Release();
  leader.join();
  for (auto& t : late) t.join();

  ASSERT_TRUE(first);
  EXPECT_EQ(RunNumber(*first), 1);
  for (const auto& f : got) {
    ASSERT_TRUE(f);
    EXPECT_GE(RunNumber(*f), 2);
  }
  // Every late comer queued before gathering 2 began, so it served them all.
  EXPECT_EQ(gate.Started(), 2);
  EXPECT_EQ(gate.MostAtOnce(), 1);
}

TEST(SharedGather, ManyScrapersRunOneGatheringAtATime) {
  Gate gate;
  SharedGather shared(gate.Reg());
  std::vector<std::thread> scrapers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 32; ++i) {
    scrapers.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        std::shared_ptr<const Families> f;
        if (!shared.Gather(f) && f && f->Size() == 1) ++ok;
      }
    });
  }
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(ok, 32 * 20);
  EXPECT_EQ(gate.MostAtOnce(), 1);
}

TEST(SharedGather, AFailureReachesEveryoneWhoShared) {
  Gate gate;
  SharedGather shared(gate.Reg());
  gate.FailWith("listing failed");
  gate.Hold();
  std::thread leader([&] {
    std::shared_ptr<const Families> f;
    EXPECT_TRUE(shared.Gather(f));
  });
  ASSERT_TRUE(gate.WaitInside(1));
  std::vector<std::thread> late;
  for (int i = 0; i < 4; ++i) {
    late.emplace_back([&] {
      std::shared_ptr<const Families> f;
      const utils::Error err = shared.Gather(f);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("listing failed"), std::string::npos) << err.Message();
    });
  }
  gate.Release();
  leader.join();
  for (auto& t : late) t.join();
}

// Scrapers answered by one gathering that ask again at about the same time
// share the next one too: the first to come back does not start it alone.
// Scrapes already waiting when that gathering ends count beside them, so the
// next gathering is held for all of them.
TEST(SharedGather, ScrapersAnsweredTogetherShareTheirNextGathering) {
  for (const int waiting : {0, 2}) {
    Gate gate;
    SharedGather shared(gate.Reg());
    constexpr int kLate = 8;
    std::vector<double> next(kLate + waiting);
    // The answered come back 5 ms apart; the waiting ones at once.
    const auto askAgain = [&](int i) {
      std::this_thread::sleep_for(i < kLate ? i * 5ms : 0ms);
      std::shared_ptr<const Families> f;
      EXPECT_FALSE(shared.Gather(f));
      next[i] = RunNumber(*f);
    };
    // Each gathering lasts 200 ms, so the next start may be held up to 400 ms
    // after gathering 2 ends; the scrapers come back within 40 ms of it.
    auto scrapers = ServeTogether(gate, shared, kLate, 200ms, askAgain);
    // These come while gathering 2 runs, so they wait for gathering 3.
    ASSERT_TRUE(gate.WaitInside(2));
    for (int i = kLate; i < kLate + waiting; ++i) scrapers.emplace_back(askAgain, i);
    for (auto& t : scrapers) t.join();
    EXPECT_EQ(gate.Started(), 3) << waiting << " waiting";
    for (double n : next) EXPECT_EQ(n, 3) << waiting << " waiting";
  }
}

// When fewer come back than were answered together, the held start still
// comes: the one that came back gets a fresh gathering of its own.
TEST(SharedGather, AHeldStartEndsWhenTheOthersDoNotComeBack) {
  Gate gate;
  SharedGather shared(gate.Reg());
  double next = 0;
  auto scrapers = ServeTogether(gate, shared, 4, 20ms, [&](int i) {
    if (i != 0) return;
    std::shared_ptr<const Families> f;
    EXPECT_FALSE(shared.Gather(f));
    next = RunNumber(*f);
  });
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(next, 3);
  EXPECT_EQ(gate.Started(), 3);
}

// What the scrapes of one gathering make from it is made once per key, by the
// first that asks, and the others get the same bytes; a lone scrape's round
// serves only itself.
TEST(SharedGather, ScrapesOfOneGatheringShareWhatIsMadeFromIt) {
  Gate gate;
  SharedGather shared(gate.Reg());
  gate.Hold();
  std::shared_ptr<const SharedGather::Round> first;
  std::thread leader([&] { EXPECT_FALSE(shared.Gather(first)); });
  ASSERT_TRUE(gate.WaitInside(1));

  constexpr int kLate = 8;
  std::atomic<int> made = 0;
  std::vector<std::shared_ptr<const Pieces>> text(kLate), other(kLate);
  std::vector<std::size_t> scrapes(kLate);
  std::vector<std::thread> late;
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&, i] {
      std::shared_ptr<const SharedGather::Round> round;
      ASSERT_FALSE(shared.Gather(round));
      scrapes[i] = round->Scrapes();
      const auto make = [&](const char* what) {
        return [&, what](Pieces& out) {
          ++made;
          std::this_thread::sleep_for(5ms);  // the others ask while it is made
          out = {what, std::to_string(static_cast<int>(RunNumber(round->Result())))};
          return true;
        };
      };
      text[i] = round->MakeOnce(1, make("text"));
      other[i] = round->MakeOnce(2, make("other"));
      EXPECT_FALSE(round->MakeOnce(3, [](Pieces&) { return false; })) << "a failed make gives null";
    });
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (shared.Waiting() < kLate && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  gate.Release();
  leader.join();
  for (auto& t : late) t.join();

  ASSERT_TRUE(first);
  EXPECT_EQ(first->Scrapes(), 1u);
  EXPECT_EQ(made, 2) << "one make per key for the whole gathering";
  for (int i = 0; i < kLate; ++i) {
    EXPECT_EQ(scrapes[i], static_cast<std::size_t>(kLate));
    ASSERT_TRUE(text[i] && other[i]);
    EXPECT_EQ(text[i], text[0]);
    EXPECT_EQ(other[i], other[0]);
  }
  EXPECT_EQ(*text[0], (Pieces{"text", "2"}));
  EXPECT_EQ(*other[0], (Pieces{"other", "2"}));
}

// A scrape waiting for a gathering that another one runs gives up at its own
// deadline, however long that gathering takes, and the scrapes that wait
// longer are still served; once every scrape of a round not yet started has
// given up, the next scrape gathers afresh.
TEST(SharedGather, AWaitingScrapeGivesUpAtItsOwnDeadline) {
  struct Case {
    const char* name;
    int shortWaiters;    // deadline 30 ms from now; they must give up
    int patientWaiters;  // no deadline; they get gathering 2
  };
  const Case cases[] = {
      {"one short waiter", 1, 0},
      {"short waiters beside a patient one", 3, 1},
      {"a patient waiter beside a short one", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    SharedGather shared(gate.Reg());
    gate.Hold();
    std::thread leader([&] {
      std::shared_ptr<const Families> f;
      EXPECT_FALSE(shared.Gather(f));
    });
    ASSERT_TRUE(gate.WaitInside(1));

    std::vector<double> patient(c.patientWaiters, 0);
    std::vector<std::thread> waiters;
    for (int i = 0; i < c.patientWaiters; ++i) {
      waiters.emplace_back([&, i] {
        std::shared_ptr<const Families> f;
        EXPECT_FALSE(shared.Gather(f));
        patient[i] = RunNumber(*f);
      });
    }
    ASSERT_TRUE(WaitForWaiting(shared, c.patientWaiters));
    std::mutex mu;
    std::condition_variable cv;
    int gaveUp = 0;
    for (int i = 0; i < c.shortWaiters; ++i) {
      waiters.emplace_back([&] {
        std::shared_ptr<const SharedGather::Round> round;
        const utils::Error err = shared.Gather(round, utils::Clock::now() + 30ms);
        EXPECT_EQ(err.Message(), ErrGatherWaitDeadline.Message());
        ASSERT_TRUE(round);
        EXPECT_EQ(round->Result().Size(), 0u);
        std::lock_guard l(mu);
        ++gaveUp;
        cv.notify_all();
      });
    }
    {
      // Gathering 1 is still held: only the deadline can end their wait.
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return gaveUp == c.shortWaiters; }))
          << gaveUp << " of " << c.shortWaiters << " gave up while gathering 1 ran";
    }
    EXPECT_EQ(gate.Started(), 1);
    gate.Release();
    leader.join();
    for (auto& t : waiters) t.join();
    for (double n : patient) EXPECT_EQ(n, 2);

    std::shared_ptr<const Families> after;
    ASSERT_FALSE(shared.Gather(after));
    EXPECT_EQ(RunNumber(*after), c.patientWaiters > 0 ? 3 : 2);
    EXPECT_EQ(gate.MostAtOnce(), 1);
  }
}

// The scrapes served by one gathering get it by the latest of their
// deadlines, whichever of them came first and whether they queued behind a
// running gathering or joined a held start; it is still one gathering at a
// time.
TEST(SharedGather, AGatheringRunsByTheLatestDeadlineOfItsScrapes) {
  struct Case {
    const char* name;
    bool held;  // they join a held start, not a queue behind a running gathering
    bool shortFirst;
  };
  const Case cases[] = {
      {"queued, short deadline first", false, true},
      {"queued, long deadline first", false, false},
      {"held start, short deadline first", true, true},
      {"held start, long deadline first", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    SharedGather shared(gate.Reg());
    const utils::Deadline shortDeadline = utils::Clock::now() + 1h;
    const utils::Deadline longDeadline = utils::Clock::now() + 2h;
    const utils::Deadline first = c.shortFirst ? shortDeadline : longDeadline;
    const utils::Deadline second = c.shortFirst ? longDeadline : shortDeadline;
    double got[2] = {0, 0};
    int round = 0;
    if (!c.held) {
      round = 2;
      gate.Hold();
      std::thread leader([&] {
        std::shared_ptr<const Families> f;
        EXPECT_FALSE(shared.Gather(f));
      });
      ASSERT_TRUE(gate.WaitInside(1));
      std::thread a([&] {
        std::shared_ptr<const Families> f;
        EXPECT_FALSE(shared.Gather(f, first));
        got[0] = RunNumber(*f);
      });
      ASSERT_TRUE(WaitForWaiting(shared, 1));
      std::thread b([&] {
        std::shared_ptr<const Families> f;
        EXPECT_FALSE(shared.Gather(f, second));
        got[1] = RunNumber(*f);
      });
      ASSERT_TRUE(WaitForWaiting(shared, 2));
      gate.Release();
      leader.join();
      a.join();
      b.join();
    } else {
      // Two scrapers answered together by gathering 2 ask again, the second
      // 20 ms after the first, while the first holds the start of gathering 3.
      round = 3;
      auto scrapers = ServeTogether(gate, shared, 2, 200ms, [&](int i) {
        std::this_thread::sleep_for(i * 20ms);
        std::shared_ptr<const Families> f;
        EXPECT_FALSE(shared.Gather(f, i == 0 ? first : second));
        got[i] = RunNumber(*f);
      });
      for (auto& t : scrapers) t.join();
    }
    EXPECT_EQ(got[0], round);
    EXPECT_EQ(got[1], round);
    EXPECT_EQ(gate.Started(), round);
    EXPECT_TRUE(gate.DeadlineOf(round) == longDeadline)
        << "gathered by the shorter deadline: "
        << (gate.DeadlineOf(round) == shortDeadline ? "yes" : "no, by another");
    EXPECT_EQ(gate.MostAtOnce(), 1);
  }
}

}  // namespace
}  // namespace corvid::prom
