#include "internal/server/ratelimit_middlware.h"

#include <memory>
#include <utility>

#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "pkg/utils/units.h"

namespace corvid::server {
namespace {

// The help texts are fixed rows of --help, lower case as they are: operators'
// scripts match them to the letter.
std::chrono::nanoseconds& rateLimitInterval =
    flags::CommandLine()
        .Flag("rate_limit_interval", "rate limit interval")
        .Default("1s")
        .Duration();
std::int64_t& rateLimitSize =
    flags::CommandLine().Flag("rate_limit_size", "rate limit size").Default("100").Int();
bool& useRatelimit = flags::CommandLine().Flag("use_ratelimit", "use rate limit").Bool();

// Keeps every bucket made here until the process ends; never freed, because
// request threads may still be taking tokens while the process exits.
void keep(std::unique_ptr<ratelimit::RateLimiter> limiter) {
  static auto& buckets = *new std::vector<std::unique_ptr<ratelimit::RateLimiter>>();
  buckets.push_back(std::move(limiter));
}

void logInit() {
  logger::Infof("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 utils::FormatDuration(rateLimitInterval), rateLimitSize);
}

}  // namespace

std::chrono::nanoseconds RateLimitInterval() { return rateLimitInterval; }
std::int64_t RateLimitSize() { return rateLimitSize; }
bool UseRatelimit() { return useRatelimit; }

HandlerFunc Ratelimit(ratelimit::RateLimiter* limiter) {
  logInit();
  return [limiter](Request& req) {
    const utils::Error& err = limiter->Get();
    if (!err) return;
    req.Error = err;
    req.Fail(429);
  };
}

void SetupRateLimit(std::vector<HandlerFunc>& handlers) {
  if (!useRatelimit) return;
  auto [limiter, err] = ratelimit::NewRateLimiter(rateLimitInterval, rateLimitSize);
  if (err) {
    logger::Errorf("ratelimit middleware init error: {}", err);
    // Without a bucket there is nothing to take tokens from, so the metrics
    // path stays unlimited; the set-up lines are logged all the same.
    logInit();
    return;
  }
  handlers.push_back(Ratelimit(limiter.get()));
  keep(std::move(limiter));
}

}  // namespace corvid::server
