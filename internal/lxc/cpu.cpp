#include "internal/lxc/cpu.h"

#include <array>

#include "internal/lxc/lxc.h"
#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid cpu.stat format");
const utils::Error kErrLineFormat("invalid cpu.stat line format");

// The kernel's keys, in field order. The first three are written by every
// cgroup v2 kernel; the rest depend on the CPU controller, on core scheduling
// and on the kernel's age. Keys not listed (nice_usec, ...) are skipped.
constexpr std::array<std::string_view, 9> kKeys = {
    "usage_usec", "user_usec",    "system_usec",    "core_sched.force_idle_usec",
    "nr_periods", "nr_throttled", "throttled_usec", "nr_bursts",
    "burst_usec",
};
constexpr std::array<double CPUStat::*, 9> kFields = {
    &CPUStat::Usage,         &CPUStat::User,      &CPUStat::System,
    &CPUStat::ForceIdle,     &CPUStat::NrPeriods, &CPUStat::NrThrottled,
    &CPUStat::ThrottledUsec, &CPUStat::Nrbursts,  &CPUStat::BurstUsec,
};
constexpr statline::KeyTable<9> kTable(kKeys);
constexpr std::size_t kRequired = 3;  // usage_usec, user_usec, system_usec

}  // namespace

utils::Error parseCPUStatLine(std::string_view line, std::string_view& key,
                              std::string_view& value) {
  if (!statline::splitKeyValue(line, key, value)) return kErrLineFormat;
  return {};
}

utils::Error parseCPUStat(std::string_view text, CPUStat& out) {
  out = CPUStat{};
  std::array<double, 9> values;
  std::array<bool, 9> found;
  if (auto err = statline::parseKeyed(text, kTable, parseCPUStatLine, values, found)) return err;
  for (std::size_t i = 0; i < kRequired; ++i) {
    if (!found[i]) return kErrFormat;
  }
  statline::fill(out, kFields, values);
  return {};
}

void AppendStat(std::string& out, const CPUStat& stat) {
  statline::appendRecord(out, stat, kFields);
}

}  // namespace corvid::lxc
