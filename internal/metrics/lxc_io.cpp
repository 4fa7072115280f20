#include "internal/metrics/lxc_io.h"

#include "internal/lxc/io.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {
namespace {

using lxc::IoStat;

constexpr auto kRows = ByType(std::array<Row<IoStat>, 6>{{
    {"read_bytes", &IoStat::Rbytes},
    {"write_bytes", &IoStat::Wbytes},
    {"read_ios", &IoStat::Rios},
    {"write_ios", &IoStat::Wios},
    {"dbytes", &IoStat::Dbytes},
    {"dios", &IoStat::Dios},
}});

}  // namespace

bool LxcIo::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  return collectContainers(sink, containers, base_, "io", kRows);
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
