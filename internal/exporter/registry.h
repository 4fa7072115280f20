#pragma once

// The process-wide list of collectors. It is the one collector the server's
// Prometheus registry knows; a scrape gathers exactly what its members yield.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/exporter/config.h"
#include "pkg/prom/collector.h"
#include "pkg/prom/registry.h"

namespace corvid::exporter {

// A collector of the system: puts zero or more samples into the sink.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::Sink& sink) = 0;
};

class Registry : public prom::Collector {
 public:
  // Appends a collector; a collector registered twice is collected twice.
  void Register(std::shared_ptr<Metric> metric);
  // A snapshot of the collectors, in registration order.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;

  // Announces nothing, so the Prometheus registry takes it unchecked.
  void Describe(std::vector<const prom::Desc*>& out) const override { (void)out; }
  // Runs every collector of the snapshot in order on the calling thread; no
  // lock is held while they run.
  void Collect(prom::Sink& sink) override;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Metric>> metrics_;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide registry, created on first use (before any registration).
const std::shared_ptr<Registry>& DefaultRegistry();

// Register on the process-wide registry.
void Register(std::shared_ptr<Metric> metric);

// The optional groups switched on for this process. Set once by the
// server's set-up before it serves (the serving threads start after it),
// read by those groups' collectors on every scrape; all off until then.
void EnableCollectors(const CollectorsConfig& groups);
const CollectorsConfig& EnabledCollectors();

// Registers the process-wide registry with `reg`. A refusal is a program
// fault: the process ends at once with the registry's error on stderr.
void RegisterPrometheus(prom::Registry& reg);

}  // namespace corvid::exporter
