#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "internal/exporter/registry.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// The group `network`: each running container's interface counters, read
// from its init's /proc/PID/net/dev, eight counter families labelled `name`
// and `interface` (the name inside the container). The loopback and the
// host side of containers nested inside (HiddenInterface) are left out, and
// so is a container whose network namespace is corvid's own: its file is
// the host's.
class LxcNetwork : public exporter::Metric {
 public:
  LxcNetwork();
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                   lxc::ContainerProcesses& processes) override;
  std::string_view Name() const override { return "network"; }

  static constexpr std::size_t kFamilies = 8;

 private:
  std::array<baseMetrics, kFamilies> families_;
};

std::shared_ptr<LxcNetwork> NewLxcNetwork();

}  // namespace corvid::metrics
