#pragma once

// What a process holds, read from /proc: the figures that long-running tests
// and the soak benchmark compare before and after their load.

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace corvid::testing_support {

// Resident size (KiB), threads and open descriptors of a process; -1 for a
// figure that could not be read.
struct ProcessUsage {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
};

inline ProcessUsage UsageOf(pid_t pid) {
  ProcessUsage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream in(proc + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) u.threads = std::atol(line.c_str() + 8);
  }
  std::error_code ec;
  long fds = 0;
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  u.fds = ec ? -1 : fds;
  return u;
}

}  // namespace corvid::testing_support
