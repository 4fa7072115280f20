/*
 * Declares a collector that uses neither the container reader nor a file: Collect emits one gauge
 * of 1 and reports success, so a failed container listing cannot affect its sample.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// exporter_status: always 1 while the exporter answers.
class Status : public exporter::Metric {
 public:
  explicit Status(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc&) override {
    base_.collect(sink, {}, 1);
    return true;
  }

 private:
  baseMetrics base_;
};

std::shared_ptr<Status> NewStatus(std::string name, std::string help,
                                  std::vector<std::string> labels);

}  // namespace corvid::metrics
