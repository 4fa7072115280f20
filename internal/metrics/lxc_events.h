#pragma once

#include <memory>

#include "internal/exporter/registry.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {

// The group `events`: each running container's memory.events as the counter
// family lxc_memory_events_total, one sample per key of the file, labelled
// `name` and `event`. Registered with the group, so it collects only while
// the group is on.
class LxcEvents : public exporter::Metric {
 public:
  explicit LxcEvents(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "events"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcEvents> NewLxcEvents();

}  // namespace corvid::metrics
