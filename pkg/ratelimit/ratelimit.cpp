#include "pkg/ratelimit/ratelimit.h"

namespace corvid::ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

// The fixed error values. Get hands out references to these, so taking a
// token never builds a string.
const utils::Error& noError() {
  static const utils::Error err;
  return err;
}

const utils::Error& errRateLimited() {
  static const utils::Error err("rate limited");
  return err;
}

// t + d, held at the clock's end instead of overflowing for huge intervals.
Clock::time_point addSaturated(Clock::time_point t, Clock::duration d) {
  if (t > Clock::time_point::max() - d) return Clock::time_point::max();
  return t + d;
}

}  // namespace

RateLimiter::RateLimiter(std::chrono::nanoseconds limit, std::int64_t size)
    : tokens_(size), capacity_(size), limit_(limit) {
  ticker_ = std::thread([this] { startRefreshTokens(); });
}

RateLimiter::~RateLimiter() { Stop(); }

const utils::Error& RateLimiter::Get() {
  // The counter guards no other data, so relaxed ordering is enough: all
  // read-modify-writes of one atomic still happen in a single total order.
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return noError();
  }
  return errRateLimited();
}

void RateLimiter::put() {
  std::int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return;
  }
}

void RateLimiter::startRefreshTokens() {
  const auto period = std::chrono::duration_cast<Clock::duration>(limit_);
  Clock::time_point next = addSaturated(Clock::now(), period);
  std::unique_lock lock(mu_);
  while (!wake_.wait_until(lock, next, [this] { return stopped_; })) {
    put();  // a tick that finds the bucket full is lost
    // Ticks that fell due while this thread was held up are dropped, not
    // made up for: the next one is the first still in the future.
    const auto now = Clock::now();
    next = addSaturated(next, period);
    if (next <= now) next = addSaturated(next, (now - next) / period * period + period);
  }
}

void RateLimiter::Stop() {
  // call_once also makes a second caller wait until the thread has ended.
  std::call_once(stopOnce_, [this] {
    {
      const std::lock_guard lock(mu_);
      stopped_ = true;
    }
    wake_.notify_all();
    ticker_.join();
  });
}

std::pair<std::unique_ptr<RateLimiter>, utils::Error> NewRateLimiter(
    std::chrono::nanoseconds interval, std::int64_t size) {
  if (size <= 0) return {nullptr, utils::Error("limit must be greater than zero")};
  if (interval <= std::chrono::nanoseconds::zero()) return {nullptr, utils::Error("invalid limit")};
  return {std::unique_ptr<RateLimiter>(new RateLimiter(interval, size)), utils::Error()};
}

}  // namespace corvid::ratelimit
