#include "internal/exporter/registry.h"

#include <mutex>

namespace corvid::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Collect(prom::Sink& sink) {
  for (const auto& metric : GetMetrics()) {
    metric->Collect(sink);
  }
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

const std::shared_ptr<Registry>& DefaultRegistry() {
  static const std::shared_ptr<Registry> registry = NewRegistry();
  return registry;
}

void Register(std::shared_ptr<Metric> metric) { DefaultRegistry()->Register(std::move(metric)); }

namespace {
CollectorsConfig enabledCollectors;
}  // namespace

void EnableCollectors(const CollectorsConfig& groups) { enabledCollectors = groups; }

const CollectorsConfig& EnabledCollectors() { return enabledCollectors; }

void RegisterPrometheus(prom::Registry& reg) { reg.MustRegister(DefaultRegistry()); }

}  // namespace corvid::exporter
