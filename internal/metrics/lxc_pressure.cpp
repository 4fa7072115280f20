/*
 * Turns each running container's pressure files into counters of seconds waited and seconds
 * stalled. NewLxcPressure fixes the three resources and their order; collectOne reads one
 * container's files in that order and stores the values in a FamilySamples, which Collect emits
 * once all containers are done. Both sides must use the same numbering of families, two per
 * resource.
 */
#include "internal/metrics/lxc_pressure.h"

#include <string>

#include "internal/lxc/pressure.h"

namespace corvid::metrics {
namespace {

// The kernel counts stall time in microseconds.
constexpr double kMicrosecondsPerSecond = 1e6;

// The returned Resource keeps `file` as a view, so the name must outlive the collector; the
// callers here pass string literals.
LxcPressure::Resource resource(std::string_view file, const std::string& resource) {
  return LxcPressure::Resource{
      file,
      NewMetrics("lxc_pressure_" + resource + "_waiting_seconds_total",
                 "Time in which some tasks of the container waited for " + resource + " (" +
                     std::string(file) + " some total), seconds.",
                 {"name"}),
      NewMetrics("lxc_pressure_" + resource + "_stalled_seconds_total",
                 "Time in which all non-idle tasks of the container stalled on " + resource +
                     " at once (" + std::string(file) + " full total), seconds.",
                 {"name"}),
  };
}

}  // namespace

bool LxcPressure::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  // Family 2i is resource i's waiting total, 2i + 1 its stalled total.
  FamilySamples found(2 * resources_.size());
  const bool ok = collectContainerFiles(
      sink, containers, "pressure", files_,
      [&](prom::Sink&, ContainerFiles& files) { return collectOne(found, files); });
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    // For io, the third resource (i = 2), these are families 4 and 5.
    found.Emit(sink, 2 * i, resources_[i].waiting, prom::MetricType::Counter);
    found.Emit(sink, 2 * i + 1, resources_[i].stalled, prom::MetricType::Counter);
  }
  return ok;
}

std::size_t LxcPressure::collectOne(FamilySamples& found, ContainerFiles& files) const {
  std::size_t samples = 0;
  for (std::size_t i = 0; i < resources_.size(); ++i) {
    const Resource& r = resources_[i];
    std::string_view content;
    if (!files.Read(r.file, content)) {
      // With the cgroup directory gone the remaining reads would fail too, so stop; a single
      // unavailable file only costs its own resource.
      if (files.Gone()) return samples;
      continue;
    }
    lxc::PressureStat stat;
    if (auto err = lxc::parsePressure(content, stat)) {
      files.Broken(r.file, err);
      continue;
    }
    // A total of 2,500,000 microseconds is emitted as 2.5 seconds.
    found.Add(2 * i, files.Name(), stat.Some / kMicrosecondsPerSecond);
    ++samples;
    // Without a `full` line no stalled sample is added, rather than a misleading zero.
    if (!stat.HasFull) continue;
    found.Add(2 * i + 1, files.Name(), stat.Full / kMicrosecondsPerSecond);
    ++samples;
  }
  return samples;
}

std::shared_ptr<LxcPressure> NewLxcPressure() {
  return std::make_shared<LxcPressure>(std::array<LxcPressure::Resource, 3>{
      resource("cpu.pressure", "cpu"),
      resource("memory.pressure", "memory"),
      resource("io.pressure", "io"),
  });
}

namespace {
const bool registered =
    (exporter::Register(NewLxcPressure(), &exporter::CollectorsConfig::Pressure), true);
}  // namespace

}  // namespace corvid::metrics
