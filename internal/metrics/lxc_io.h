#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/io.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// One row per field of the record's key list, with the list's type, sorted
// by type.
#define CORVID_IO_ROW(key, field, type) Row<lxc::IoStat>{type, &lxc::IoStat::field},
inline constexpr auto kIoRows = ByType(std::array{CORVID_IO_STAT_FIELDS(CORVID_IO_ROW)});
#undef CORVID_IO_ROW

// Turns each running container's io.stat into lxc_io_usage samples.
class LxcIo : public exporter::Metric {
 public:
  explicit LxcIo(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "io"; }

 private:
  baseMetrics base_;
};

std::shared_ptr<LxcIo> NewLxcIo(std::string name, std::string help,
                                std::vector<std::string> labels);

}  // namespace corvid::metrics
