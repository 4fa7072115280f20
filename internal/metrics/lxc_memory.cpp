/*
 * Maps each running container's memory.stat to samples through kMemoryRows and, when given a
 * ContainerProcesses, leaves the inactive_file values there for the limits collector.
 */
#include "internal/metrics/lxc_memory.h"

#include "internal/metrics/collection.h"

namespace corvid::metrics {

bool LxcMem::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "memory", kMemoryRows);
}

bool LxcMem::CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                         lxc::ContainerProcesses& processes) {
  // Noted before any container is read, so the limits collector relies on this pass even for
  // containers that yield no value.
  processes.NoteMemoryStatRead();
  return collectContainers(sink, containers, base_, "memory", kMemoryRows,
                           [&](lxc::ContainerName name, const lxc::MemoryStat& stat) {
                             // Stored per container, where InactiveFile later finds it by name.
                             processes.NoteInactiveFile(name, stat.InactiveFile);
                           });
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
