#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/memory.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// One row per field of the record's key list, each typed by the kernel's
// key, sorted by type.
#define CORVID_MEMORY_ROW(key, field) Row<lxc::MemoryStat>{key, &lxc::MemoryStat::field},
inline constexpr auto kMemoryRows =
    ByType(std::array{CORVID_MEMORY_STAT_FIELDS(CORVID_MEMORY_ROW)});
#undef CORVID_MEMORY_ROW

// Turns each running container's memory.stat into lxc_mem_usage samples.
class LxcMem : public exporter::Metric {
 public:
  explicit LxcMem(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  // The same, noting each container's inactive_file for the working set.
  bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                   lxc::ContainerProcesses& processes) override;
  std::string_view Name() const override { return "memory"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcMem> NewLxcMem(std::string name, std::string help,
                                  std::vector<std::string> labels);

}  // namespace corvid::metrics
