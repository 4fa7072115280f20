#pragma once

// Calls that may block for minutes (statvfs of a file system whose server
// is gone, an ask of a monitor that never answers), made on worker threads
// so that a gathering waits for them only until its deadline, and each made
// again only once the previous one for the same key (a container) has
// returned: a server that never answers holds at most one thread per key,
// however many gatherings ask.
//
// A gathering hands all its calls over at once (Run) and sleeps once. The
// workers claim the calls with an atomic counter and post each result with
// an atomic store, without a lock or a wake-up; the worker that finishes the
// last call wakes the gathering. So a batch of any size costs the futex
// calls of a few wake-ups, not a few per call.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/utils/deadline.h"

namespace corvid::lxc {

// Result: what a call gives, moved to the gathering. Safe for concurrent use.
template <typename Result>
class PendingCalls {
 public:
  // The work: must not throw. What it owns (a descriptor, say) lives until it
  // returns, which may be after the gathering that started it has ended.
  using Work = std::function<Result()>;

  // One call of a batch.
  struct Call {
    std::string key;
    Work work;
  };

  enum class Outcome {
    kReturned,      // `result` holds what it gave
    kLate,          // started, not returned by the deadline (or its bound):
                    // it goes on, and its key stays pending until it returns
    kNotStarted,    // no worker took it before the deadline: never made
    kStillPending,  // the key's previous call has not returned: not made
    kNoThread,      // no worker could be started: not made
  };
  struct Answer {
    Outcome outcome = Outcome::kNotStarted;
    Result result{};
  };

  // Idle workers end after `idleTimeout` without work.
  explicit PendingCalls(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30))
      : state_(std::make_shared<State>()) {
    state_->idleTimeout = idleTimeout;
  }
  // Idle workers end now; one that is in a call ends when the call returns.
  ~PendingCalls() {
    {
      const std::lock_guard lock(state_->mu);
      state_->closing = true;
    }
    state_->work.notify_all();
  }
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  // Makes `calls` on at most `threads` workers at once and waits until all
  // have returned or `deadline` has passed (utils::kNoDeadline: for as long
  // as they take); with `bound` above zero, a call not returned `bound`
  // after its start is waited for no longer (kLate) either. The answers are
  // in the order of `calls`. A call whose key has a call out (of an earlier
  // batch, or earlier in this one) is not made. Calls no worker has started
  // by the deadline are never made: a later batch asks again.
  std::vector<Answer> Run(std::vector<Call> calls, utils::Deadline deadline, std::size_t threads,
                          std::chrono::nanoseconds bound = std::chrono::nanoseconds::zero()) {
    std::vector<Answer> answers(calls.size());
    if (calls.empty()) return answers;
    const bool over = utils::Clock::now() >= deadline;  // nothing is made: kNotStarted
    State& s = *state_;
    auto batch = std::make_shared<Batch>(calls.size(), deadline, std::max<std::size_t>(threads, 1));
    std::vector<std::size_t> slot(calls.size(), kNone);  // answer -> the batch's item
    std::size_t wake = 0;
    {
      const std::lock_guard lock(s.mu);
      pruneLocked(s);
      std::size_t n = 0;
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto out = s.keys.find(calls[i].key);
        if (out != s.keys.end() && out->second->out()) {
          answers[i].outcome = Outcome::kStillPending;
          continue;
        }
        if (over) continue;
        Item& item = batch->items[n];
        item.key = std::move(calls[i].key);
        item.work = std::move(calls[i].work);
        std::shared_ptr<const Item> held(batch, &item);
        if (out != s.keys.end()) {
          out->second = std::move(held);
        } else {
          s.keys.emplace(item.key, std::move(held));
        }
        slot[i] = n++;
      }
      if (n == 0) return answers;
      batch->size = n;
      batch->remaining.store(n, std::memory_order_relaxed);
      const std::size_t wanted = std::min(batch->threads, n);
      // Idle workers first. One woken for this batch may find it taken by
      // others and wait on; a worker whose batch has no more to claim serves
      // the next one queued.
      wake = std::min(s.idle, wanted);
      s.queue.push_back(batch);
      std::size_t made = 0;
      for (; wake + made < wanted; ++made) {
        try {
          std::thread(&PendingCalls::serve, state_).detach();
        } catch (const std::system_error&) {
          break;  // the workers there are serve the batch
        }
        ++s.workers;
      }
      if (wake + made == 0) {
        s.queue.pop_back();
        for (std::size_t i = 0; i < calls.size(); ++i) {
          if (slot[i] == kNone) continue;
          s.keys.erase(batch->items[slot[i]].key);
          answers[i].outcome = Outcome::kNoThread;
        }
        return answers;
      }
    }
    // Woken outside the lock, so that a worker does not wake to a held one.
    for (std::size_t i = 0; i < wake; ++i) s.work.notify_one();

    waitFor(*batch, bound);

    // What has not returned stays as it is: one not started is never made,
    // one running goes on without the gathering.
    batch->abandoned.store(true, std::memory_order_release);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (slot[i] == kNone) continue;
      Item& item = batch->items[slot[i]];
      int st = item.state.load(std::memory_order_acquire);
      for (;;) {
        if (st == kQueued) {
          if (item.state.compare_exchange_weak(st, kCancelled, std::memory_order_acq_rel)) {
            answers[i].outcome = Outcome::kNotStarted;
            break;
          }
        } else if (st == kRunning) {
          if (item.state.compare_exchange_weak(st, kLate, std::memory_order_acq_rel)) {
            answers[i].outcome = Outcome::kLate;
            break;
          }
        } else if (st == kLate) {
          answers[i].outcome = Outcome::kLate;
          break;
        } else {  // kDone: the worker is done with the item
          answers[i].outcome = Outcome::kReturned;
          answers[i].result = std::move(item.result);
          break;
        }
      }
    }
    return answers;
  }

  // The calls handed over that have not returned (started or not), and the
  // worker threads alive.
  std::size_t Pending() const {
    const std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (const auto& [key, item] : state_->keys) n += item->out() ? 1 : 0;
    return n;
  }
  std::size_t Workers() const {
    const std::lock_guard lock(state_->mu);
    return state_->workers;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // An item's course: queued, then running and done; or cancelled (never
  // made); or late (the gathering stopped waiting) and then done.
  enum : int { kQueued, kRunning, kDone, kLate, kCancelled };

  struct Item {
    std::string key;
    Work work;  // the claiming worker's, once running
    std::atomic<int> state{kQueued};
    std::atomic<utils::Clock::rep> started{0};
    Result result{};  // written before the store of kDone

    // Whether the call is still to be made or has not returned.
    bool out() const {
      const int st = state.load(std::memory_order_acquire);
      return st == kQueued || st == kRunning || st == kLate;
    }
  };

  // One Run's calls, shared by the gathering and the workers serving it.
  struct Batch {
    Batch(std::size_t n, utils::Deadline d, std::size_t t)
        : items(std::make_unique<Item[]>(n)), deadline(d), threads(t) {}
    std::unique_ptr<Item[]> items;
    std::size_t size = 0;                // set before any worker sees it
    std::atomic<std::size_t> next{0};    // the next item to claim
    std::atomic<std::size_t> remaining;  // items neither done nor given up
    std::atomic<bool> abandoned{false};  // the gathering has gone
    const utils::Deadline deadline;
    const std::size_t threads;
    std::size_t serving = 0;  // workers on it, under State::mu
    // The one wake-up of the gathering.
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;  // under mu

    bool exhausted() const {
      return next.load(std::memory_order_relaxed) >= size ||
             abandoned.load(std::memory_order_relaxed) || utils::Clock::now() >= deadline;
    }
    // One item returned or was given up: whether it was the last.
    bool finishOne() { return remaining.fetch_sub(1, std::memory_order_acq_rel) == 1; }
    // The gathering's one wake-up.
    void wake() {
      {
        const std::lock_guard lock(mu);
        finished = true;
      }
      cv.notify_one();
    }
  };

  struct State {
    mutable std::mutex mu;
    std::condition_variable work;              // a batch was handed over, or closing
    std::deque<std::shared_ptr<Batch>> queue;  // batches with items to claim
    // The last call of each key; pruned of those returned or never made.
    std::unordered_map<std::string, std::shared_ptr<const Item>> keys;
    std::size_t workers = 0;
    std::size_t idle = 0;  // workers waiting for a batch
    bool closing = false;
    std::chrono::milliseconds idleTimeout{0};
  };

  static void pruneLocked(State& s) {
    for (auto it = s.keys.begin(); it != s.keys.end();) {
      it = it->second->out() ? std::next(it) : s.keys.erase(it);
    }
    std::erase_if(s.queue, [](const std::shared_ptr<Batch>& b) { return b->exhausted(); });
  }

  // A batch that wants another worker, taken by the caller (under State::mu).
  static std::shared_ptr<Batch> takeLocked(State& s) {
    std::erase_if(s.queue, [](const std::shared_ptr<Batch>& b) { return b->exhausted(); });
    for (const std::shared_ptr<Batch>& b : s.queue) {
      if (b->serving < b->threads) {
        ++b->serving;
        return b;
      }
    }
    return nullptr;
  }
  static bool wantedLocked(const State& s) {
    return std::any_of(s.queue.begin(), s.queue.end(), [](const std::shared_ptr<Batch>& b) {
      return b->serving < b->threads && !b->exhausted();
    });
  }

  // The gathering's wait: one sleep until the last item is done or the
  // deadline; with a bound, also a wake-up when the earliest running call
  // can have overrun it, to give up those that have.
  static void waitFor(Batch& b, std::chrono::nanoseconds bound) {
    const bool bounded = bound > std::chrono::nanoseconds::zero();
    std::unique_lock lock(b.mu);
    const auto finished = [&] { return b.finished; };
    utils::Deadline next = bounded ? utils::Clock::now() + bound : utils::kNoDeadline;
    for (;;) {
      const utils::Deadline until = std::min(b.deadline, next);
      if (until == utils::kNoDeadline) {
        b.cv.wait(lock, finished);
        return;
      }
      if (b.cv.wait_until(lock, until, finished)) return;
      const utils::Deadline now = utils::Clock::now();
      if (now >= b.deadline) return;
      next = utils::kNoDeadline;
      for (std::size_t i = 0; i < b.size; ++i) {
        Item& item = b.items[i];
        int st = item.state.load(std::memory_order_acquire);
        if (st == kQueued) {
          next = std::min(next, now + bound);
        } else if (st == kRunning) {
          const utils::Deadline over = utils::Deadline(utils::Clock::duration(
                                           item.started.load(std::memory_order_relaxed))) +
                                       bound;
          if (over > now) {
            next = std::min(next, over);
          } else if (item.state.compare_exchange_strong(st, kLate, std::memory_order_acq_rel) &&
                     b.finishOne()) {
            b.finished = true;  // under b.mu, held here
          }
        }
      }
      if (b.finished) return;
    }
  }

  // A worker's share of a batch: claims items until none is left, the
  // deadline has passed, or the gathering has gone. True when it finished
  // the last item: the gathering is then to be woken.
  static bool runItems(Batch& b) {
    for (;;) {
      if (b.abandoned.load(std::memory_order_acquire)) return false;
      const utils::Deadline now = utils::Clock::now();
      if (now >= b.deadline) return false;
      const std::size_t i = b.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= b.size) return false;
      Item& item = b.items[i];
      item.started.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      int st = kQueued;
      if (!item.state.compare_exchange_strong(st, kRunning, std::memory_order_acq_rel)) continue;
      Result result = item.work();
      // What the work owns is let go before the gathering hears of it.
      item.work = nullptr;
      item.result = std::move(result);
      if (item.state.exchange(kDone, std::memory_order_acq_rel) == kRunning && b.finishOne()) {
        return true;
      }
    }
  }

  // A worker: serves batches one after the other, and ends after the idle
  // time without one, or when the PendingCalls is dropped. The worker that
  // finished a batch wakes its gathering only once it counts as idle (or
  // has the next batch), so that a Run right after finds it and starts no
  // thread.
  static void serve(std::shared_ptr<State> state) {
    State& s = *state;
    std::shared_ptr<Batch> owed;  // finished, its gathering not woken yet
    std::unique_lock lock(s.mu);
    for (;;) {
      std::shared_ptr<Batch> batch = takeLocked(s);
      if (batch) {
        if (owed) std::exchange(owed, nullptr)->wake();
        lock.unlock();
        const bool last = runItems(*batch);
        lock.lock();
        --batch->serving;
        if (last) owed = std::move(batch);
        continue;
      }
      if (s.closing) {
        if (owed) std::exchange(owed, nullptr)->wake();
        --s.workers;
        return;
      }
      ++s.idle;
      if (owed) std::exchange(owed, nullptr)->wake();
      const bool woken =
          s.work.wait_for(lock, s.idleTimeout, [&] { return s.closing || wantedLocked(s); });
      --s.idle;
      if (!woken) {
        --s.workers;
        return;
      }
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvid::lxc
