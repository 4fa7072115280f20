#pragma once

// The spelling of this file pair's name is fixed: log lines name their source
// file ("ratelimit_middlware.cpp"), and operators' log searches match it.

// The optional rate limit of the metrics path: a token bucket in front of
// every scrape, switched on by the option use_ratelimit.

#include <chrono>
#include <cstdint>
#include <vector>

#include "internal/server/request.h"
#include "pkg/ratelimit/ratelimit.h"

namespace corvid::server {

// The values of the options rate_limit_interval, rate_limit_size and
// use_ratelimit (their defaults until the command line is parsed).
std::chrono::nanoseconds RateLimitInterval();
std::int64_t RateLimitSize();
bool UseRatelimit();

// The middleware over `limiter`, which must outlive it: a request that finds
// the bucket empty is answered 429 "rate limited" and ends the chain. Logs the
// set-up lines with the option values.
HandlerFunc Ratelimit(ratelimit::RateLimiter* limiter);

// Only when use_ratelimit is on: makes the bucket from the options and appends
// its middleware to `handlers`. A bucket that cannot be made is logged at
// level error and leaves the metrics path unlimited. The bucket lives until
// the process ends.
void SetupRateLimit(std::vector<HandlerFunc>& handlers);

}  // namespace corvid::server
