#include "internal/metrics/lxc_events.h"

#include <vector>

#include "internal/lxc/memory_events.h"

namespace corvid::metrics {
namespace {

constexpr std::string_view kFile = "memory.events";
constexpr std::string_view kFiles[] = {kFile};

}  // namespace

bool LxcEvents::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  std::vector<lxc::MemoryEvent> events;
  return collectContainerFiles(
      sink, containers, "events", kFiles, [&](prom::Sink& s, ContainerFiles& files) {
        std::string_view content;
        if (!files.Read(kFile, content)) return std::size_t{0};
        if (auto err = lxc::parseMemoryEvents(content, events)) {
          files.Broken(kFile, err);
          return std::size_t{0};
        }
        // The keys view the reader's buffer, so each sample stores its own copy
        // before the next container's file is read. They come sorted.
        for (const lxc::MemoryEvent& event : events) {
          base_.collect(s, prom::MetricType::Counter, {files.Name(), event.Key}, event.Count);
        }
        return events.size();
      });
}

std::shared_ptr<LxcEvents> NewLxcEvents() {
  return std::make_shared<LxcEvents>(
      NewMetrics("lxc_memory_events_total",
                 "Memory events of the container and its descendants (memory.events), by event.",
                 {"name", "event"}));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcEvents(), &exporter::CollectorsConfig::Events), true);
}  // namespace

}  // namespace corvid::metrics
