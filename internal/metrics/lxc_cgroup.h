/*
 * Declares the collector for cgroup descendant counts. Its metric base is fixed at construction
 * and reused by every Collect; the factory builds that base from the family name, help text and
 * label names.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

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
