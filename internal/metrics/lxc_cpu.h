#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/cpu.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// One row per field of the record's key list, with the list's type, sorted
// by type.
#define CORVID_CPU_ROW(key, field, type) Row<lxc::CPUStat>{type, &lxc::CPUStat::field},
inline constexpr auto kCpuRows = ByType(std::array{CORVID_CPU_STAT_FIELDS(CORVID_CPU_ROW)});
#undef CORVID_CPU_ROW

// Turns each running container's cpu.stat into lxc_cpu_usage samples.
class LxcCpu : public exporter::Metric {
 public:
  explicit LxcCpu(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  // The view is of a string literal, so it outlives the collector.
  std::string_view Name() const override { return "cpu"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcCpu> NewLxcCpu(std::string name, std::string help,
                                  std::vector<std::string> labels);

}  // namespace corvid::metrics
