#pragma once

// A token bucket: holds at most `size` tokens, starts full, gains one token
// per interval from a background refill thread and hands tokens out without
// ever waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "pkg/utils/error.h"

namespace corvid::ratelimit {

class RateLimiter {
 public:
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token if one is at hand; otherwise gives "rate limited" at once.
  // Lock-free and allocation-free: the result refers to one of two fixed
  // error values that live as long as the process.
  const utils::Error& Get();

  // Ends the timer and the refill thread (waits for it); the tokens at hand
  // stay usable. Safe to call more than once; the destructor calls it too.
  void Stop();

 private:
  friend std::pair<std::unique_ptr<RateLimiter>, utils::Error> NewRateLimiter(
      std::chrono::nanoseconds interval, std::int64_t size);

  RateLimiter(std::chrono::nanoseconds limit, std::int64_t size);
  // The refill thread: one token per tick while there is room.
  void startRefreshTokens();
  // Adds one token unless the bucket is full.
  void put();

  // The tokens at hand, 0 <= tokens_ <= capacity_. Taking and adding are each
  // one compare-exchange, so the count never leaves that range.
  std::atomic<std::int64_t> tokens_;
  const std::int64_t capacity_;
  const std::chrono::nanoseconds limit_;

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopped_ = false;  // guarded by mu_
  std::once_flag stopOnce_;
  std::thread ticker_;
};

// Makes a full bucket of `size` tokens refilled once per `interval`. Gives
// "limit must be greater than zero" for size <= 0, then "invalid limit" for
// interval <= 0; on error nothing is started.
std::pair<std::unique_ptr<RateLimiter>, utils::Error> NewRateLimiter(
    std::chrono::nanoseconds interval, std::int64_t size);

}  // namespace corvid::ratelimit
