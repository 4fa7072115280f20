#include "internal/server/resources.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/logger/logger.h"
#include "pkg/web/connections.h"

namespace corvid::server {
namespace {

// What all connections together may buffer of their requests beyond the
// small allowance of each: room for a few dozen headers of the largest size.
constexpr std::size_t kRequestMemory = 32 << 20;
// An answer whose client has read nothing for this long counts as stalled:
// far longer than a scraper that reads takes between two reads.
constexpr std::chrono::milliseconds kStallAfter{1000};

}  // namespace

void SetAllocatorPolicy() {
  // A scrape of many containers builds sample buffers of a few MiB. Left to
  // its defaults the allocator maps them afresh and unmaps them after every
  // scrape, and each scrape pays page faults for all of it. Keeping buffers
  // up to 2 MiB in the heap lets the next scrape reuse pages already there;
  // the larger exposition text is still mapped and returned each time.
  mallopt(M_MMAP_THRESHOLD, 2 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  // Every connection has a thread, and glibc gives threads arenas of their
  // own (up to eight per core). malloc_trim cannot return the free top of
  // those arenas, so after a burst of scrapers each kept megabytes resident;
  // with the one main arena the server's trim gives everything back.
  // Per-thread caches keep most small allocations off its lock.
  mallopt(M_ARENA_MAX, 1);
}

void GiveBackFreedMemory() {
  // glibc keeps what the requests freed in its arena unless it is handed
  // back, so a burst of scrapers would leave the process large.
  ::malloc_trim(0);
}

std::size_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  // No limit: as many as the most connections and their reserve need.
  return lim.rlim_cur == RLIM_INFINITY ? web::kMaxConnections + web::kFileReserve
                                       : static_cast<std::size_t>(lim.rlim_cur);
}

web::Limits ConnectionLimits(const exporter::WebConfig& bounds) {
  const std::size_t fileLimit = RaiseFileLimit();
  web::Limits limits;
  limits.readHeaderTimeout = std::chrono::ceil<std::chrono::milliseconds>(bounds.ReadHeaderTimeout);
  limits.idleTimeout = std::chrono::ceil<std::chrono::milliseconds>(bounds.IdleTimeout);
  limits.writeTimeout = std::chrono::ceil<std::chrono::milliseconds>(bounds.WriteTimeout);
  limits.requestTimeout = std::chrono::ceil<std::chrono::milliseconds>(bounds.RequestTimeout);
  limits.answerTimeout = std::chrono::ceil<std::chrono::milliseconds>(bounds.AnswerTimeout);
  limits.maxConnections = web::ConnectionsFor(fileLimit);
  limits.addressSharePercent =
      static_cast<unsigned>(std::clamp<std::int64_t>(bounds.AddressSharePercent, 0, 100));
  limits.readMemory = kRequestMemory;
  limits.stallAfter = kStallAfter;
  limits.warn = [](const std::string& text) { logger::Warnf("{}", text); };
  limits.debug = [](const std::string& text) { logger::Debugf("{}", text); };
  limits.burstEnded = GiveBackFreedMemory;
  logger::Infof("Open files limit {}: at most {} connections", fileLimit, limits.maxConnections);
  return limits;
}

}  // namespace corvid::server
