/*
 * Reports io.stat per block device as six counter families. Collect first gathers one record per
 * container and device label into samples, then walks that list once per family, so each family's
 * samples are emitted together. Unlike the summed I/O collector it keeps stacked devices, so
 * adding its values over devices can count the same I/O twice.
 */
#include <algorithm>

#include "internal/lxc/blockdev.h"
#include "internal/metrics/collection.h"
#include "internal/metrics/lxc_io.h"

namespace corvid::metrics {
namespace {

struct DeviceFamily {
  const char* name;
  const char* help;
  double lxc::IoStat::*field;
};

// families_ is built from this table in order, and Collect pairs families_[i] with the field of
// row i.
constexpr DeviceFamily kDeviceFamilies[] = {
    {"lxc_io_device_read_bytes_total",
     "Bytes the container read from the block device (io.stat rbytes).", &lxc::IoStat::Rbytes},
    {"lxc_io_device_written_bytes_total",
     "Bytes the container wrote to the block device (io.stat wbytes).", &lxc::IoStat::Wbytes},
    {"lxc_io_device_reads_total",
     "Read operations of the container on the block device (io.stat rios).", &lxc::IoStat::Rios},
    {"lxc_io_device_writes_total",
     "Write operations of the container on the block device (io.stat wios).", &lxc::IoStat::Wios},
    {"lxc_io_device_discarded_bytes_total",
     "Bytes the container discarded on the block device (io.stat dbytes).", &lxc::IoStat::Dbytes},
    {"lxc_io_device_discards_total",
     "Discard operations of the container on the block device (io.stat dios).", &lxc::IoStat::Dios},
};

}  // namespace

LxcIoDevices::LxcIoDevices() {
  for (const DeviceFamily& f : kDeviceFamilies) {
    families_.push_back(NewMetrics(f.name, f.help, {"name", "device"}));
  }
}

bool LxcIoDevices::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  lxc::BlockDevices& sys = containers.Devices();
  // One container's devices by their label, merged when two tokens give one
  // name.
  struct Device {
    std::string_view label;  // views the cache, which outlives the gathering
    lxc::IoStat stat;
  };
  struct Sample {
    std::string_view name, device;
    lxc::IoStat stat;
  };
  std::vector<Sample> samples;
  // parsed and devices are refilled for each container, which lets their memory be reused.
  std::vector<lxc::IoDevice> parsed;
  std::vector<Device> devices;
  const bool ok = collectContainerFiles(
      sink, containers, "io_devices", [&](prom::Sink&, ContainerFiles& files) -> std::size_t {
        std::string_view content;
        if (!files.Read(kIoStatFile, content)) return 0;
        if (auto err = lxc::parseIoDevices(content, parsed)) {
          files.Broken(kIoStatFile, err);
          return 0;
        }
        devices.clear();
        for (const lxc::IoDevice& d : parsed) {
          // Set by Get when the device is looked up for the first time, which keeps the
          // unknown-device line from repeating for each container.
          bool fresh = false;
          const lxc::BlockDevice& info = sys.Get(d.device, fresh);
          if (fresh && !info.known) logUnknownDevice(sys, files.Name(), d.device);
          devices.push_back({info.name, d.stat});
        }
        // Brings equal labels side by side, which the merge below relies on, and gives the samples
        // a steady order.
        std::stable_sort(devices.begin(), devices.end(),
                         [](const Device& a, const Device& b) { return a.label < b.label; });
        std::size_t count = 0;
        for (std::size_t i = 0; i < devices.size(); ++i) {
          // count is 0 at a container's first device, so its sda is never merged into the sda that
          // ended the previous container's samples; it also keeps back() off an empty list. Labels
          // sda, sda, sdb give two samples, the first holding the sum of both sda records.
          if (count > 0 && samples.back().device == devices[i].label) {
            lxc::Add(samples.back().stat, devices[i].stat);
            continue;
          }
          samples.push_back({files.Name(), devices[i].label, devices[i].stat});
          ++count;
        }
        // Each record yields one sample per family: two devices count as 12.
        return count * families_.size();
      });
  for (std::size_t i = 0; i < families_.size(); ++i) {
    for (const Sample& s : samples) {
      families_[i].collect(sink, prom::MetricType::Counter, {s.name, s.device},
                           s.stat.*(kDeviceFamilies[i].field));
    }
  }
  return ok;
}

namespace {
const bool registered =
    (exporter::Register(std::make_shared<LxcIoDevices>(), &exporter::CollectorsConfig::IoDevices),
     true);
}  // namespace

}  // namespace corvid::metrics
