#pragma once

// cpu.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The CPU statistics of one container, in the kernel's units (microseconds and
// counts). The six fields after System are 0 when the kernel does not write
// their keys (no CPU controller, no core scheduling, older kernels).
struct CPUStat {
  double Usage = 0;          // usage_usec
  double User = 0;           // user_usec
  double System = 0;         // system_usec
  double ForceIdle = 0;      // core_sched.force_idle_usec
  double NrPeriods = 0;      // nr_periods
  double NrThrottled = 0;    // nr_throttled
  double ThrottledUsec = 0;  // throttled_usec
  double Nrbursts = 0;       // nr_bursts
  double BurstUsec = 0;      // burst_usec
};

// Fills `out` from the text of a cpu.stat file. usage_usec, user_usec and
// system_usec must be present. Only lines under the record's keys are
// checked; other lines are skipped unread. On failure `out` is all zero.
utils::Error parseCPUStat(std::string_view text, CPUStat& out);

// Splits one cpu.stat line into its key and value text; fails with "invalid
// cpu.stat line format" unless the line holds exactly two fields.
utils::Error parseCPUStatLine(std::string_view line, std::string_view& key,
                              std::string_view& value);

// Appends the record as "{v1 v2 ...}" in field order.
void AppendStat(std::string& out, const CPUStat& stat);

}  // namespace corvid::lxc

template <>
struct fmt::formatter<corvid::lxc::CPUStat> : corvid::lxc::StatFormatter<corvid::lxc::CPUStat> {};
