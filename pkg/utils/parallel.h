#pragma once

// How corvid runs work beside the calling thread: the one place that starts
// threads for a gathering, and what happens when none can be had.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace corvid::utils {

// Runs every job and returns when all have finished. jobs[0] runs on the
// calling thread, each other job on a thread of its own, started before
// jobs[0] runs; a job for which no thread can be had runs on the calling
// thread after jobs[0], in order, as do the jobs after it. What a job throws
// is thrown here once every job has finished; the jobs that would have run
// after it on the calling thread do not run.
void RunAll(std::span<const std::function<void()>> jobs);

// Positions 0 to n - 1 shared by two threads: one takes them from the front,
// in order, the other from the back, until they meet, so that whichever goes
// faster takes more. Each position is taken once. The back takes at most
// `backMost` of them, so that what it keeps per position can be sized at the
// start.
class TwoEnds {
 public:
  TwoEnds(std::size_t n, std::size_t backMost)
      : ends_(pack(0, n)), backFrom_(n - std::min(n, backMost)) {}

  // The next position from the front: 0, 1, 2, ...; false once none is left.
  bool Front(std::size_t& at) {
    std::uint64_t e = ends_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t front = e & kLow, back = e >> 32;
      if (front >= back) return false;
      if (ends_.compare_exchange_weak(e, pack(front + 1, back), std::memory_order_relaxed)) {
        at = static_cast<std::size_t>(front);
        return true;
      }
    }
  }
  // The next position from the back: n - 1, n - 2, ..., never below
  // n - backMost; false once none is left to it.
  bool Back(std::size_t& at) {
    std::uint64_t e = ends_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint64_t front = e & kLow, back = e >> 32;
      if (front >= back || back <= backFrom_) return false;
      if (ends_.compare_exchange_weak(e, pack(front, back - 1), std::memory_order_relaxed)) {
        at = static_cast<std::size_t>(back - 1);
        return true;
      }
    }
  }
  // The first position of those the back may take.
  std::size_t BackFrom() const { return backFrom_; }
  // Where the two met: the first position the back took (n when it took
  // none). Only once both have stopped.
  std::size_t Met() const {
    const std::uint64_t e = ends_.load(std::memory_order_relaxed);
    return static_cast<std::size_t>(e >> 32);
  }

 private:
  static constexpr std::uint64_t kLow = 0xffffffffu;
  static std::uint64_t pack(std::uint64_t front, std::uint64_t back) { return back << 32 | front; }

  std::atomic<std::uint64_t> ends_;
  std::uint64_t backFrom_;
};

}  // namespace corvid::utils
