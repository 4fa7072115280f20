#pragma once

// cpu.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The cpu.stat keys a CPUStat holds, as X(key, field, type), in field order:
// the kernel's key, the record's field and the `type` label of its sample.
// The first three are written by every cgroup v2 kernel; the rest depend on
// the CPU controller, on core scheduling and on the kernel's age. Keys not
// listed (nice_usec, ...) are skipped.
#define CORVID_CPU_STAT_FIELDS(X)                          \
  X("usage_usec", Usage, "usage")                          \
  X("user_usec", User, "user")                             \
  X("system_usec", System, "system")                       \
  X("core_sched.force_idle_usec", ForceIdle, "force_idle") \
  X("nr_periods", NrPeriods, "nr_periods")                 \
  X("nr_throttled", NrThrottled, "nr_throttled")           \
  X("throttled_usec", ThrottledUsec, "throttled")          \
  X("nr_bursts", Nrbursts, "nr_bursts")                    \
  X("burst_usec", BurstUsec, "burst")

// The CPU statistics of one container, in the kernel's units (microseconds and
// counts). The six fields after System are 0 when the kernel does not write
// their keys (no CPU controller, no core scheduling, older kernels).
struct CPUStat {
#define CORVID_FIELD(key, field, type) double field = 0;
  CORVID_CPU_STAT_FIELDS(CORVID_FIELD)
#undef CORVID_FIELD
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
