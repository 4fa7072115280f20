#include "internal/metrics/lxc_memory.h"

#include "internal/lxc/memory.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {
namespace {

using lxc::MemoryStat;

// One row per field; each type is the kernel's key, in byte order.
#define CORVID_MEMORY_ROW(key, field) Row<MemoryStat>{key, &MemoryStat::field},
constexpr auto kRows = ByType(std::array{CORVID_MEMORY_STAT_FIELDS(CORVID_MEMORY_ROW)});
#undef CORVID_MEMORY_ROW

}  // namespace

bool LxcMem::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "memory", kRows);
}

std::shared_ptr<LxcMem> NewLxcMem(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return std::make_shared<LxcMem>(NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcMem("lxc_mem_usage", "lxc mem usage", {"name", "type"})), true);
}  // namespace

}  // namespace corvid::metrics
