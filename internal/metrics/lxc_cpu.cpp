/*
 * Emits each listed container's CPU record as lxc_cpu_usage samples through collectContainers, and
 * registers the family during static initialization.
 */
#include "internal/metrics/lxc_cpu.h"

#include "internal/metrics/collection.h"

namespace corvid::metrics {

bool LxcCpu::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "cpu", kCpuRows);
}

std::shared_ptr<LxcCpu> NewLxcCpu(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return std::make_shared<LxcCpu>(NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
// Initializing this constant is what runs Register, so no other code has to name the family.
const bool registered =
    (exporter::Register(NewLxcCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"})), true);
}  // namespace

}  // namespace corvid::metrics
