#include "internal/metrics/lxc_limits.h"

#include <algorithm>

#include "internal/lxc/limits.h"

namespace corvid::metrics {
namespace {

// A file that always holds a number.
utils::Error parseAmount(std::string_view text, std::optional<double>& out) {
  out.reset();
  double v = 0;
  if (auto err = lxc::parseValue(text, v)) return err;
  out = v;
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

}  // namespace

LxcLimits::LxcLimits(std::vector<Family> families) : families_(std::move(families)) {
  for (const IoMaxFamily& f : kIoMaxFamilies) {
    ioFamilies_.push_back(NewMetrics(f.name, f.help, {"name", "device"}));
  }
}

bool LxcLimits::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  FamilySamples found(families_.size());
  std::vector<IoLimit> io;
  lxc::BlockDevices& sys = containers.Devices();
  const bool ok = collectContainerFiles(
      sink, containers, "limits",
      [&](prom::Sink&, ContainerFiles& files) { return collectOne(found, io, sys, files); });
  for (std::size_t i = 0; i < families_.size(); ++i) {
    found.Emit(sink, i, families_[i].base, prom::MetricType::Gauge);
  }
  for (std::size_t i = 0; i < ioFamilies_.size(); ++i) {
    for (const IoLimit& l : io) {
      if (const std::optional<double>& v = l.limits.*(kIoMaxFamilies[i].field)) {
        ioFamilies_[i].collect(sink, {l.name, l.device}, *v);
      }
    }
  }
  return ok;
}

std::size_t LxcLimits::collectOne(FamilySamples& found, std::vector<IoLimit>& io,
                                  lxc::BlockDevices& sys, ContainerFiles& files) const {
  std::size_t samples = 0;
  for (std::size_t i = 0; i < families_.size(); ++i) {
    const Family& family = families_[i];
    std::string_view content;
    if (!files.Read(family.file, content)) {
      if (files.Gone()) return samples;
      continue;
    }
    std::optional<double> value;
    if (auto err = family.parse(content, value)) {
      files.Broken(family.file, err);
      continue;
    }
    if (!value) continue;  // no limit
    found.Add(i, files.Name(), *value);
    ++samples;
  }
  return samples + collectIoMax(io, sys, files);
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
  const std::size_t first = io.size();
  std::size_t samples = 0;
  for (const lxc::IoMax& d : devices) {
    bool fresh = false;
    const lxc::BlockDevice& info = sys.Get(d.device, fresh);
    io.push_back({files.Name(), info.name, d});
    // The device views the file's text, which the next read replaces.
    io.back().limits.device = {};
    for (const IoMaxFamily& f : kIoMaxFamilies) samples += (d.*(f.field)).has_value();
  }
  std::sort(io.begin() + static_cast<std::ptrdiff_t>(first), io.end(),
            [](const IoLimit& a, const IoLimit& b) { return a.device < b.device; });
  return samples;
}

std::shared_ptr<LxcLimits> NewLxcLimits() {
  std::vector<LxcLimits::Family> families;
  for (const FamilyRow& row : kFamilies) {
    families.push_back({NewMetrics(row.name, row.help, {"name"}), row.file, row.parse});
  }
  return std::make_shared<LxcLimits>(std::move(families));
}

namespace {
const bool registered =
    (exporter::Register(NewLxcLimits(), &exporter::CollectorsConfig::Limits), true);
}  // namespace

}  // namespace corvid::metrics
