#include "internal/metrics/lxc_cpu.h"

#include "internal/lxc/cpu.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {
namespace {

using lxc::CPUStat;

constexpr auto kRows = ByType(std::array<Row<CPUStat>, 9>{{
    {"usage", &CPUStat::Usage},
    {"system", &CPUStat::System},
    {"user", &CPUStat::User},
    {"throttled", &CPUStat::ThrottledUsec},
    {"burst", &CPUStat::BurstUsec},
    {"force_idle", &CPUStat::ForceIdle},
    {"nr_periods", &CPUStat::NrPeriods},
    {"nr_throttled", &CPUStat::NrThrottled},
    {"nr_bursts", &CPUStat::Nrbursts},
}});

}  // namespace

bool LxcCpu::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "cpu", kRows);
}

std::shared_ptr<LxcCpu> NewLxcCpu(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return std::make_shared<LxcCpu>(NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"})), true);
}  // namespace

}  // namespace corvid::metrics
