#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/prom/collector.h"

namespace corvid::prom {

// The process metrics of the Prometheus convention (process_cpu_seconds_total,
// process_open_fds, ...) for this process, read from /proc/self on every
// collection. A value that cannot be read is left out without a message.
std::shared_ptr<Collector> NewProcessCollector();

// Readers of the kernel's process information files. They work on the file's
// bytes and never fail hard: what cannot be parsed comes back empty.
namespace procfs {

// The fields of /proc/<pid>/stat that the collectors use.
struct ProcStat {
  std::optional<uint64_t> utime;       // clock ticks in user mode
  std::optional<uint64_t> stime;       // clock ticks in kernel mode
  std::optional<uint64_t> numThreads;  // threads of the process
  std::optional<uint64_t> startTime;   // clock ticks after boot
  std::optional<uint64_t> vsize;       // virtual memory, bytes
  std::optional<uint64_t> rss;         // resident set, pages
};

// Parses a /proc/<pid>/stat line. The command name sits in parentheses and
// may itself hold spaces and parentheses, so the fields are counted from the
// last ')'.
ProcStat ParseProcStat(std::string_view text);

// The "btime" line of /proc/stat: the boot time in seconds since the epoch.
std::optional<uint64_t> ParseBootTime(std::string_view procStat);

// Soft limits from /proc/<pid>/limits. "unlimited" reads as UINT64_MAX, as
// the kernel's own RLIM_INFINITY.
struct Limits {
  std::optional<uint64_t> maxOpenFiles;
  std::optional<uint64_t> maxAddressSpace;
};
Limits ParseLimits(std::string_view text);

// Byte totals over all interfaces of /proc/<pid>/net/dev. Empty when the
// header is missing or any interface line is malformed, since a partial sum
// would understate the counters.
struct NetDevTotals {
  double receiveBytes = 0;
  double transmitBytes = 0;
};
std::optional<NetDevTotals> ParseNetDev(std::string_view text);

// Reads a whole file into `buf` (replacing its contents). False when the
// file cannot be opened or read.
bool ReadFile(const char* path, std::string& buf);

}  // namespace procfs
}  // namespace corvid::prom
