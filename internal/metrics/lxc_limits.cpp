/*
 * Turns each running container's cgroup limit and usage files into gauges: one family per row of
 * kFamilies, a working set derived from two files, and the device limits of io.max. collectOne
 * handles one container and stores its values in found and io; CollectWith emits them by family
 * once all containers are read. A family's index in families_ is also its slot in found, with the
 * working set in one extra slot at the end. When the memory collector has already run in the same
 * gathering, its inactive_file values are used and memory.stat is not read again.
 */
#include "internal/metrics/lxc_limits.h"

#include <algorithm>

#include "internal/lxc/limits.h"
#include "internal/lxc/memory.h"
#include "internal/lxc/processes.h"
#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::metrics {
namespace {

// A file that always holds a number.
utils::Error parseAmount(std::string_view text, std::optional<double>& out) {
  // Emptied first and set only after a successful parse, so an error never leaves a value from an
  // earlier call.
  out.reset();
  double v = 0;
  if (auto err = lxc::parseValue(text, v)) return err;
  out = v;
  return {};
}

// The inactive_file line of a memory.stat text; empty when it has none.
utils::Error parseInactiveFile(std::string_view text, std::optional<double>& out) {
  out.reset();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = lxc::statline::nextLine(text, pos);
    if (utils::TrimSpace(line).empty()) continue;
    std::string_view key, value;
    // A malformed line ahead of inactive_file fails the whole parse, while lines after it are not
    // looked at.
    if (auto err = lxc::parseMemoryStatLine(line, key, value)) return err;
    if (key != "inactive_file") continue;
    double v = 0;
    if (auto err = lxc::parseValue(value, v)) return err;
    out = v;
    return {};
  }
  return {};
}

struct FamilyRow {
  const char* name;
  const char* help;
  std::string_view file;
  LxcLimits::Parse parse;
};

constexpr FamilyRow kFamilies[] = {
    {"lxc_memory_usage_bytes", "Memory in use by the container (memory.current), bytes.",
     "memory.current", parseAmount},
    {"lxc_memory_peak_bytes", "Largest memory use of the container (memory.peak), bytes.",
     "memory.peak", parseAmount},
    {"lxc_memory_limit_bytes",
     "Memory limit of the container (memory.max), bytes; absent when unlimited.", "memory.max",
     lxc::parseLimit},
    {"lxc_memory_high_bytes",
     "Memory throttling threshold of the container (memory.high), bytes; absent when unlimited.",
     "memory.high", lxc::parseLimit},
    {"lxc_memory_swap_usage_bytes", "Swap in use by the container (memory.swap.current), bytes.",
     "memory.swap.current", parseAmount},
    {"lxc_memory_swap_limit_bytes",
     "Swap limit of the container (memory.swap.max), bytes; absent when unlimited.",
     "memory.swap.max", lxc::parseLimit},
    {"lxc_cpu_limit_cores",
     "CPU quota of the container over its period (cpu.max), in CPUs; absent when unlimited.",
     "cpu.max", lxc::parseCPUMax},
    {"lxc_cpu_weight", "CPU weight of the container (cpu.weight), 1 to 10000.", "cpu.weight",
     parseAmount},
    {"lxc_pids_current", "Tasks in the container (pids.current).", "pids.current", parseAmount},
    {"lxc_pids_limit", "Task limit of the container (pids.max); absent when unlimited.", "pids.max",
     lxc::parseLimit},
};

// The families of io.max, labelled `name` and `device`.
struct IoMaxFamily {
  const char* name;
  const char* help;
  std::optional<double> lxc::IoMax::*field;
};

// The order matters: ioFamilies_ is built from this table, and CollectWith takes the field for
// ioFamilies_[i] from row i.
constexpr IoMaxFamily kIoMaxFamilies[] = {
    {"lxc_io_limit_read_bytes_per_second",
     "Read bandwidth limit of the container on the block device (io.max rbps), bytes per "
     "second; absent when unlimited.",
     &lxc::IoMax::Rbps},
    {"lxc_io_limit_write_bytes_per_second",
     "Write bandwidth limit of the container on the block device (io.max wbps), bytes per "
     "second; absent when unlimited.",
     &lxc::IoMax::Wbps},
    {"lxc_io_limit_read_ios_per_second",
     "Read operations limit of the container on the block device (io.max riops), per second; "
     "absent when unlimited.",
     &lxc::IoMax::Riops},
    {"lxc_io_limit_write_ios_per_second",
     "Write operations limit of the container on the block device (io.max wiops), per second; "
     "absent when unlimited.",
     &lxc::IoMax::Wiops},
};

constexpr std::string_view kIoMaxFile = "io.max";
constexpr std::string_view kMemoryStatFile = "memory.stat";

}  // namespace

// current_ starts at families_.size(), an index no family has, so without a memory.current family
// no working set is given. The size must come from the member, as the parameter has been moved
// from by then.
LxcLimits::LxcLimits(std::vector<Family> families)
    : families_(std::move(families)),
      workingSet_(NewMetrics("lxc_memory_working_set_bytes",
                             "Memory of the container that cannot be reclaimed at once: "
                             "memory.current less memory.stat's inactive_file, bytes.",
                             {"name"})),
      current_(families_.size()) {
  for (std::size_t i = 0; i < families_.size(); ++i) {
    if (families_[i].file == "memory.current") current_ = i;
  }
  for (const IoMaxFamily& f : kIoMaxFamilies) {
    ioFamilies_.push_back(NewMetrics(f.name, f.help, {"name", "device"}));
  }
  // Both lists hold the families' files and end with io.max; only filesWithStat_ has memory.stat
  // before it. A file newly read in collectOne belongs in these lists too.
  for (const Family& f : families_) files_.push_back(f.file);
  filesWithStat_ = files_;
  filesWithStat_.push_back(kMemoryStatFile);
  files_.push_back(kIoMaxFile);
  filesWithStat_.push_back(kIoMaxFile);
}

bool LxcLimits::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  lxc::ContainerProcesses processes(containers);
  return CollectWith(sink, containers, processes);
}

bool LxcLimits::CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                            lxc::ContainerProcesses& processes) {
  // Null means the memory collector has not noted a read of memory.stat in this gathering. The
  // same pointer picks the file list and tells collectWorkingSet where inactive_file comes from,
  // so the two agree.
  const lxc::ContainerProcesses* read = processes.MemoryStatRead() ? &processes : nullptr;
  // The working set's samples are kept after the files' families.
  FamilySamples found(families_.size() + 1);
  std::vector<IoLimit> io;
  lxc::BlockDevices& sys = containers.Devices();
  const bool ok = collectContainerFiles(
      sink, containers, "limits", read != nullptr ? files_ : filesWithStat_,
      [&](prom::Sink&, ContainerFiles& files) { return collectOne(found, io, sys, files, read); });
  for (std::size_t i = 0; i < families_.size(); ++i) {
    found.Emit(sink, i, families_[i].base, prom::MetricType::Gauge);
  }
  found.Emit(sink, families_.size(), workingSet_, prom::MetricType::Gauge);
  for (std::size_t i = 0; i < ioFamilies_.size(); ++i) {
    for (const IoLimit& l : io) {
      // Tests whether the optional holds a value, not the number in it: a limit of 0 would still
      // be emitted, and only an absent one is skipped.
      if (const std::optional<double>& v = l.limits.*(kIoMaxFamilies[i].field)) {
        ioFamilies_[i].collect(sink, {l.name, l.device}, *v);
      }
    }
  }
  return ok;
}

// Failures stay local: an unreadable or malformed file costs its own family's sample, and the
// other files are still tried.
std::size_t LxcLimits::collectOne(FamilySamples& found, std::vector<IoLimit>& io,
                                  lxc::BlockDevices& sys, ContainerFiles& files,
                                  const lxc::ContainerProcesses* processes) const {
  std::size_t samples = 0;
  std::optional<double> current;
  for (std::size_t i = 0; i < families_.size(); ++i) {
    const Family& family = families_[i];
    std::string_view content;
    if (!files.Read(family.file, content)) {
      // Once the container is gone the remaining files are not tried; samples already added stay
      // and are counted.
      if (files.Gone()) return samples;
      continue;
    }
    std::optional<double> value;
    if (auto err = family.parse(content, value)) {
      files.Broken(family.file, err);
      continue;
    }
    if (!value) continue;  // no limit
    // Kept for the working set, so that it and the usage sample rest on the same read of
    // memory.current.
    if (i == current_) current = value;
    found.Add(i, files.Name(), *value);
    ++samples;
  }
  return samples + collectWorkingSet(found, files, processes, current) +
         collectIoMax(io, sys, files);
}

std::size_t LxcLimits::collectWorkingSet(FamilySamples& found, ContainerFiles& files,
                                         const lxc::ContainerProcesses* processes,
                                         const std::optional<double>& current) const {
  // Also the case when memory.current could not be read or parsed: there is nothing to subtract
  // from.
  if (!current) return 0;
  // The working set, from the memory.current read above and memory.stat as
  // the memory family read it, or where it did not run, read here.
  std::optional<double> inactive;
  if (processes != nullptr) {
    // A container the memory collector noted no value for gets no working set; memory.stat is not
    // read here as a second try.
    if (const double* v = processes->InactiveFile(files.Name())) inactive = *v;
  } else {
    std::string_view content;
    if (!files.Read(kMemoryStatFile, content)) return 0;
    if (auto err = parseInactiveFile(content, inactive)) {
      files.Broken(kMemoryStatFile, err);
      return 0;
    }
  }
  if (!inactive) return 0;
  // The two files are read at different moments, so inactive_file can exceed memory.current. 1000
  // less 300 gives 700, while 1000 less 1200 is held at 0. The slot after the last family is the
  // working set's.
  found.Add(families_.size(), files.Name(), std::max(0.0, *current - *inactive));
  return 1;
}

std::size_t LxcLimits::collectIoMax(std::vector<IoLimit>& io, lxc::BlockDevices& sys,
                                    ContainerFiles& files) const {
  std::string_view content;
  if (!files.Read(kIoMaxFile, content)) return 0;
  std::vector<lxc::IoMax> devices;
  if (auto err = lxc::parseIoMax(content, devices)) {
    files.Broken(kIoMaxFile, err);
    return 0;
  }
  // Marks where this container's entries begin, so the sort below leaves those of earlier
  // containers in place.
  const std::size_t first = io.size();
  std::size_t samples = 0;
  for (const lxc::IoMax& d : devices) {
    // Get needs the flag, but this group does not log unknown devices and ignores it.
    bool fresh = false;
    const lxc::BlockDevice& info = sys.Get(d.device, fresh);
    io.push_back({files.Name(), info.name, d});
    // The device views the file's text, which the next read replaces.
    io.back().limits.device = {};
    // Counts the limits that are set, as CollectWith emits one sample for each: a device with rbps
    // and wiops set and the other two at max is one entry in io but two samples.
    for (const IoMaxFamily& f : kIoMaxFamilies) samples += (d.*(f.field)).has_value();
  }
  // Orders the container's devices by label, so the output does not depend on the order of lines
  // in io.max.
  std::sort(io.begin() + static_cast<std::ptrdiff_t>(first), io.end(),
            [](const IoLimit& a, const IoLimit& b) { return a.device < b.device; });
  return samples;
}

// Builds the families in table order, each with the single label name; the constructor then finds
// memory.current among them by its file.
std::shared_ptr<LxcLimits> NewLxcLimits() {
  std::vector<LxcLimits::Family> families;
  for (const FamilyRow& row : kFamilies) {
    families.push_back({NewMetrics(row.name, row.help, {"name"}), row.file, row.parse});
  }
  return std::make_shared<LxcLimits>(std::move(families));
}

namespace {
// Registers the collector when this constant is initialised, tied to the Limits field of the
// config.
const bool registered =
    (exporter::Register(NewLxcLimits(), &exporter::CollectorsConfig::Limits), true);
}  // namespace

}  // namespace corvid::metrics
