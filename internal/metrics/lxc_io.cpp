#include "internal/metrics/lxc_io.h"

#include "internal/metrics/collection.h"

namespace corvid::metrics {

bool LxcIo::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "io", kIoRows);
}

std::shared_ptr<LxcIo> NewLxcIo(std::string name, std::string help,
                                std::vector<std::string> labels) {
  return std::make_shared<LxcIo>(NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcIo("lxc_io_usage", "lxc io usage", {"name", "type"})), true);
}  // namespace

}  // namespace corvid::metrics
