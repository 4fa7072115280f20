/*
 * Declares the collector that passes its one family description to the shared container rule on
 * each Collect. Its name is constant and, unlike the optional groups, neither method consults a
 * switch.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// Turns each running container's memory.stat into lxc_mem_usage samples.
class LxcMem : public exporter::Metric {
 public:
  explicit LxcMem(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "memory"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcMem> NewLxcMem(std::string name, std::string help,
                                  std::vector<std::string> labels);

}  // namespace corvid::metrics
