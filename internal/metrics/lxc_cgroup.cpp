/*
 * Emits each listed container's cgroup record as lxc_cgroup_info samples through
 * collectContainers, and registers the family during static initialization.
 */
#include "internal/metrics/lxc_cgroup.h"

#include "internal/metrics/collection.h"

namespace corvid::metrics {

bool LxcCgroup::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "cgroup", kCgroupRows);
}

std::shared_ptr<LxcCgroup> NewLxcCgroup(std::string name, std::string help,
                                        std::vector<std::string> labels) {
  return std::make_shared<LxcCgroup>(
      NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
// The comma operator makes the constant true whatever Register gives; it exists for the call.
const bool registered =
    (exporter::Register(NewLxcCgroup("lxc_cgroup_info", "lxc cgroup info", {"name", "type"})),
     true);
}  // namespace

}  // namespace corvid::metrics
