#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/exporter/registry.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {

// The group `pressure`: each running container's pressure stall totals, in
// seconds, as counter families labelled `name`:
// lxc_pressure_{cpu,memory,io}_waiting_seconds_total from the `some` line of
// cpu.pressure, memory.pressure and io.pressure, and the matching
// ..._stalled_seconds_total from the `full` line where the file has one.
// Registered with the group, so it collects only while the group is on.
class LxcPressure : public exporter::Metric {
 public:
  // The two families of one resource's file.
  struct Resource {
    std::string_view file;
    baseMetrics waiting;
    baseMetrics stalled;
  };

  explicit LxcPressure(std::array<Resource, 3> resources) : resources_(std::move(resources)) {
    for (std::size_t i = 0; i < resources_.size(); ++i) files_[i] = resources_[i].file;
  }
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "pressure"; }

 private:
  // Reads one container's files into `found`; gives the number of samples.
  std::size_t collectOne(FamilySamples& found, ContainerFiles& files) const;

  std::array<Resource, 3> resources_;
  std::array<std::string_view, 3> files_;  // the resources' files, in order
};

std::shared_ptr<LxcPressure> NewLxcPressure();

}  // namespace corvid::metrics
