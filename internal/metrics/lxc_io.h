/*
 * Declares the collector for I/O statistics, pairing a metric base set at construction with a
 * Collect that reads it on each run.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// Turns each running container's io.stat into lxc_io_usage samples.
class LxcIo : public exporter::Metric {
 public:
  // Taken by value and moved, so a caller passing a temporary pays for no copy.
  explicit LxcIo(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "io"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcIo> NewLxcIo(std::string name, std::string help,
                                std::vector<std::string> labels);

}  // namespace corvid::metrics
