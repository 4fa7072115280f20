#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/blockdev.h"
#include "internal/lxc/io.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// One row per field of the record's key list, with the list's type, sorted
// by type.
#define CORVID_IO_ROW(key, field, type) Row<lxc::IoStat>{type, &lxc::IoStat::field},
inline constexpr auto kIoRows = ByType(std::array{CORVID_IO_STAT_FIELDS(CORVID_IO_ROW)});
#undef CORVID_IO_ROW

// Turns each running container's io.stat into lxc_io_usage samples: the sum
// over the devices that stand under no other (lxc::SumUnstacked).
class LxcIo : public exporter::Metric {
 public:
  // Taken by value and moved, so a caller passing a temporary pays for no copy.
  explicit LxcIo(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "io"; }

 private:
  baseMetrics base_;
};

// The file both I/O collectors read.
inline constexpr std::string_view kIoStatFile = "io.stat";

// Logs at level debug that container `name`'s io.stat names `device`, which
// sysfs (`sys`) does not know; once per gathering and device.
void logUnknownDevice(const lxc::BlockDevices& sys, std::string_view name, std::string_view device);

// The group `io_devices`: each running container's io.stat counters per
// block device, stacked devices included, as six counter families labelled
// `name` and `device` (the kernel's name of the device, else MAJ:MIN).
class LxcIoDevices : public exporter::Metric {
 public:
  LxcIoDevices();
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  std::string_view Name() const override { return "io_devices"; }

 private:
  std::vector<baseMetrics> families_;
};

std::shared_ptr<LxcIo> NewLxcIo(std::string name, std::string help,
                                std::vector<std::string> labels);

}  // namespace corvid::metrics
