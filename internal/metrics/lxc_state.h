#pragma once

#include <memory>
#include <string_view>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// The group `state`: whether each container the lxcpaths define runs
// (lxc_container_running, stopped ones included), whether its config starts
// it at boot (lxc_container_autostart), and for each running one whether its
// cgroup is frozen (lxc_container_frozen) and when its init started
// (lxc_container_start_time_seconds), all labelled `name`.
class LxcState : public exporter::Metric {
 public:
  LxcState();
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                   lxc::ContainerProcesses& processes) override;
  std::string_view Name() const override { return "state"; }

 private:
  baseMetrics running_, autostart_, frozen_, startTime_;
};

std::shared_ptr<LxcState> NewLxcState();

}  // namespace corvid::metrics
