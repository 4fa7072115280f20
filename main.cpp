#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "exporter.h"
#include "internal/exporter/registry.h"
#include "internal/server/resources.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"

int main(int argc, char** argv) {
  // Writes to a client or a pipe that went away must fail, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  corvid::server::SetAllocatorPolicy();
  corvid::flags::SetArgs(argc, argv);
  corvid::exporter::DefaultRegistry()->SetBuildInfo(CORVID_VERSION, CORVID_REVISION);
  const corvid::Outcome outcome = corvid::Run("corvid", CORVID_VERSION);
  const int status = outcome.status;
  // The last lines are in the log file, even one removed a moment ago.
  corvid::logger::Sync();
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
