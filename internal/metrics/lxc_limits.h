#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/blockdev.h"
#include "internal/lxc/limits.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {

// The group `limits`: each running container's usage against its limits,
// one family per file (memory.current, memory.peak, memory.max, memory.high,
// memory.swap.current, memory.swap.max, cpu.max, cpu.weight, pids.current,
// pids.max), labelled `name`, the working set (memory.current less
// memory.stat's inactive_file, at least 0; each file read once), labelled
// `name`, and the four limits of io.max, labelled `name` and `device`. A
// limit of "max" gives no sample. Registered with the group, so it collects
// only while the group is on.
class LxcLimits : public exporter::Metric {
 public:
  // How a family's file gives its value; an empty value gives no sample.
  using Parse = utils::Error (*)(std::string_view text, std::optional<double>& out);
  struct Family {
    baseMetrics base;
    std::string_view file;
    Parse parse;
  };

  // One io.max sample: a container, a device's label and its limits.
  struct IoLimit {
    std::string_view name, device;
    lxc::IoMax limits;
  };

  explicit LxcLimits(std::vector<Family> families);
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  // The same, taking the working set's inactive_file from the memory
  // family's read of memory.stat in this gathering when it ran.
  bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                   lxc::ContainerProcesses& processes) override;
  std::string_view Name() const override { return "limits"; }

 private:
  // Reads one container's files into `found`; gives the number of samples.
  std::size_t collectOne(FamilySamples& found, std::vector<IoLimit>& io, lxc::BlockDevices& sys,
                         ContainerFiles& files, const lxc::ContainerProcesses* processes) const;

  // Adds the container's working set from `current` (memory.current) and
  // inactive_file; gives the number of samples.
  std::size_t collectWorkingSet(FamilySamples& found, ContainerFiles& files,
                                const lxc::ContainerProcesses* processes,
                                const std::optional<double>& current) const;

  // Reads the container's io.max into `io`; gives the number of samples.
  std::size_t collectIoMax(std::vector<IoLimit>& io, lxc::BlockDevices& sys,
                           ContainerFiles& files) const;

  std::vector<Family> families_;
  baseMetrics workingSet_;
  std::size_t current_;                  // the family of memory.current
  std::vector<baseMetrics> ioFamilies_;  // by the fields of kIoMaxFamilies
  // The files collectOne reads, in its order, with memory.stat or without.
  std::vector<std::string_view> files_, filesWithStat_;
};

std::shared_ptr<LxcLimits> NewLxcLimits();

}  // namespace corvid::metrics
