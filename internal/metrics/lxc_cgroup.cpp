#include "internal/metrics/lxc_cgroup.h"

#include "internal/lxc/cgroup.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {
namespace {

using lxc::CgroupStat;

constexpr auto kRows = ByType(std::array<Row<CgroupStat>, 2>{{
    {"nr_descendants", &CgroupStat::NrDescendants},
    {"nr_dying_descendants", &CgroupStat::NrDyingDescendants},
}});

}  // namespace

bool LxcCgroup::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "cgroup", kRows);
}

std::shared_ptr<LxcCgroup> NewLxcCgroup(std::string name, std::string help,
                                        std::vector<std::string> labels) {
  return std::make_shared<LxcCgroup>(
      NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcCgroup("lxc_cgroup_info", "lxc cgroup info", {"name", "type"})),
     true);
}  // namespace

}  // namespace corvid::metrics
