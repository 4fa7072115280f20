#include "pkg/web/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvid::web {
namespace {

using namespace std::chrono_literals;

constexpr auto kNeverIdle = std::chrono::hours(1);

// Waits, without a bound on how long, until `done` holds: the threads under
// test decide when, and ctest's time-out catches a pool that never gets there.
void Until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

// Work that records which thread served each descriptor and which were
// ended, and while held keeps every thread busy.
class Recorder {
 public:
  WorkerPool::Work Serving() {
    return [this](int fd) {
      std::unique_lock lock(mu_);
      servedBy_[fd] = std::this_thread::get_id();
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    };
  }
  WorkerPool::Work Ending() {
    return [this](int fd) {
      std::lock_guard lock(mu_);
      ended_.push_back(fd);
      changed_.notify_all();
    };
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // Waits until `count` descriptors have been taken up.
  void AwaitServed(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return servedBy_.size() >= count; });
  }
  std::map<int, std::thread::id> ServedBy() {
    std::lock_guard lock(mu_);
    return servedBy_;
  }
  // Waits until `count` descriptors have been ended; gives them in order.
  std::vector<int> AwaitEnded(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ended_.size() >= count; });
    return ended_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  std::map<int, std::thread::id> servedBy_;
  std::vector<int> ended_;
};

// Has `count` threads at once, each held busy with a descriptor of its own
// from 3 up.
void StartHeld(WorkerPool& pool, Recorder& work, int count) {
  work.Hold(true);
  for (int fd = 3; fd < 3 + count; ++fd) ASSERT_TRUE(pool.Run(fd));
  work.AwaitServed(static_cast<std::size_t>(count));
}

// Leaves the pool with one thread waiting and one busy with descriptor 5.
void OneWaitingOneBusy(WorkerPool& pool, Recorder& work) {
  StartHeld(pool, work, 2);
  work.Hold(false);
  Until([&] { return pool.Waiting() == 2; });
  work.Hold(true);
  ASSERT_TRUE(pool.Run(5));
  work.AwaitServed(3);
}

TEST(WorkerPool, AFinishedThreadTakesTheNextDescriptor) {
  Recorder work;
  std::atomic<bool> handedOver = false;
  // The next descriptor comes while the first is being closed, as when a
  // client reconnects the moment it sees the close.
  const WorkerPool::Work ended = work.Ending();
  WorkerPool pool(
      work.Serving(),
      [&](int fd) {
        if (fd == 3) handedOver = pool.Run(4);
        ended(fd);
      },
      kNeverIdle);
  ASSERT_TRUE(pool.Run(3));
  EXPECT_EQ(work.AwaitEnded(2), (std::vector<int>{3, 4}));
  EXPECT_TRUE(handedOver);
  EXPECT_EQ(pool.Threads(), 1u);
  const auto servedBy = work.ServedBy();
  EXPECT_EQ(servedBy.at(3), servedBy.at(4));
}

TEST(WorkerPool, ANewThreadStartsOnlyWhenEveryOneIsBusy) {
  Recorder work;
  WorkerPool pool(work.Serving(), work.Ending(), kNeverIdle);
  StartHeld(pool, work, 3);
  EXPECT_EQ(pool.Threads(), 3u);
  EXPECT_EQ(pool.Waiting(), 0u);
  work.Hold(false);
  Until([&] { return pool.Waiting() == 3; });
  EXPECT_EQ(pool.Threads(), 3u);
}

TEST(WorkerPool, ThreadsWaitingLongerThanTheIdleLimitEnd) {
  Recorder work;
  std::atomic<int> emptied = 0;
  WorkerPool pool(work.Serving(), work.Ending(), 1ms, [&] { ++emptied; });
  StartHeld(pool, work, 3);
  EXPECT_EQ(pool.Threads(), 3u);
  work.Hold(false);
  Until([&] { return pool.Threads() == 0; });
  EXPECT_EQ(emptied, 1) << "only the last thread to end runs the hook";
  // The pool starts threads again once its threads have ended.
  ASSERT_TRUE(pool.Run(6));
  work.AwaitServed(4);
}

TEST(WorkerPool, StopEndsWaitingThreadsAndBusyOnesAfterTheirWork) {
  Recorder work;
  WorkerPool pool(work.Serving(), work.Ending(), kNeverIdle);
  OneWaitingOneBusy(pool, work);
  pool.Stop();
  EXPECT_FALSE(pool.Run(6)) << "a stopped pool takes no more work";
  Until([&] { return pool.Threads() == 1; });  // the waiting one ended
  work.Hold(false);
  Until([&] { return pool.Threads() == 0; });  // the busy one did not wait
}

TEST(WorkerPool, DestroyingThePoolWaitsForItsThreads) {
  Recorder work;
  auto pool = std::make_unique<WorkerPool>(work.Serving(), work.Ending(), kNeverIdle);
  OneWaitingOneBusy(*pool, work);
  std::atomic<bool> destroyed = false;
  std::thread destroying([&] {
    pool.reset();
    destroyed = true;
  });
  EXPECT_FALSE(destroyed) << "destroyed while a thread was busy";
  // A pool gone before its busy thread returns is a use after free, which the
  // sanitizer builds report.
  work.Hold(false);
  destroying.join();
}

TEST(WorkerPool, EveryThreadRetiresBeforeWaitSeesItEnded) {
  Recorder work;
  std::mutex mu;
  std::vector<std::thread::id> retired;
  std::size_t retiredWhenEmptied = 0;
  WorkerPool pool(
      work.Serving(), work.Ending(), kNeverIdle,
      [&] {
        std::lock_guard lock(mu);
        retiredWhenEmptied = retired.size();
      },
      [&] {
        std::lock_guard lock(mu);
        retired.push_back(std::this_thread::get_id());
      });
  StartHeld(pool, work, 3);
  pool.Stop();
  EXPECT_FALSE(pool.Wait(std::chrono::steady_clock::now() + 10ms)) << "three threads are busy";
  work.Hold(false);
  ASSERT_TRUE(pool.Wait(std::chrono::steady_clock::time_point::max()));
  EXPECT_EQ(pool.Threads(), 0u);
  // Each thread retired itself, on itself, before the pool let Wait return.
  std::lock_guard lock(mu);
  std::vector<std::thread::id> served;
  for (const auto& [fd, id] : work.ServedBy()) served.push_back(id);
  std::sort(served.begin(), served.end());
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, served);
  EXPECT_EQ(retiredWhenEmptied, 3u) << "the last thread retires before the pool is emptied";
}

}  // namespace
}  // namespace corvid::web
