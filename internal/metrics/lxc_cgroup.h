#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/cgroup.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// One row per field of the record's key list, with the list's type, sorted
// by type.
#define CORVID_CGROUP_ROW(key, field, type) Row<lxc::CgroupStat>{type, &lxc::CgroupStat::field},
inline constexpr auto kCgroupRows =
    ByType(std::array{CORVID_CGROUP_STAT_FIELDS(CORVID_CGROUP_ROW)});
#undef CORVID_CGROUP_ROW

// Turns each running container's cgroup.stat into lxc_cgroup_info samples.
class LxcCgroup : public exporter::Metric {
 public:
  explicit LxcCgroup(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "cgroup"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcCgroup> NewLxcCgroup(std::string name, std::string help,
                                        std::vector<std::string> labels);

}  // namespace corvid::metrics
