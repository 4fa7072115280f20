#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "exporter.h"
#include "internal/exporter/registry.h"
#include "pkg/flags/flags.h"

int main(int argc, char** argv) {
  // Writes to a client or a pipe that went away must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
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
  corvid::flags::SetArgs(argc, argv);
  corvid::exporter::DefaultRegistry()->SetBuildInfo(CORVID_VERSION, CORVID_REVISION);
  const corvid::Outcome outcome = corvid::Run("corvid", CORVID_VERSION);
  const int status = outcome.status;
  if (outcome.error) std::fprintf(stderr, "%s\n", outcome.error.Message().c_str());
  if (corvid::StopLeftRequestsRunning()) {
    // Requests still run on other threads: leave without tearing down
    // what they use.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  return status;
}
