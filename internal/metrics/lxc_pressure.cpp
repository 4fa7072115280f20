#include "internal/metrics/lxc_pressure.h"

#include <string>

#include "internal/lxc/pressure.h"

namespace corvid::metrics {
namespace {

// The kernel counts stall time in microseconds.
constexpr double kMicrosecondsPerSecond = 1e6;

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
  if (!exporter::EnabledCollectors().Pressure) return true;
  return collectContainerFiles(sink, containers, "pressure", [this](prom::Sink& s, ContainerFiles& files) {
    return collectOne(s, files);
  });
}

std::size_t LxcPressure::collectOne(prom::Sink& sink, ContainerFiles& files) const {
  std::size_t samples = 0;
  for (const Resource& r : resources_) {
    std::string_view content;
    if (!files.Read(r.file, content)) {
      if (files.Gone()) return samples;
      continue;
    }
    lxc::PressureStat stat;
    if (auto err = lxc::parsePressure(content, stat)) {
      files.Broken(r.file, err);
      continue;
    }
    r.waiting.collect(sink, prom::MetricType::Counter, {files.Name()},
                      stat.Some / kMicrosecondsPerSecond);
    ++samples;
    if (!stat.HasFull) continue;
    r.stalled.collect(sink, prom::MetricType::Counter, {files.Name()},
                      stat.Full / kMicrosecondsPerSecond);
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
const bool registered = (exporter::Register(NewLxcPressure()), true);
}  // namespace

}  // namespace corvid::metrics
