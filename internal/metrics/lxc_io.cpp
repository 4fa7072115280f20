/*
 * Adds up each running container's io.stat over its devices into one record, whose fields become
 * samples through kIoRows. A container's text is read, parsed into a device list and then summed;
 * an error in the first two steps is returned to the gathering.
 */
#include "internal/metrics/lxc_io.h"

#include "internal/lxc/blockdev.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {
void logUnknownDevice(const lxc::BlockDevices& sys, std::string_view name,
                      std::string_view device) {
  logger::Log(logger::Level::Debug, std::source_location::current(),
              "Block device {} of container {} io.stat is not in {}: summed as it is", device, name,
              sys.Root());
}

bool LxcIo::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  lxc::BlockDevices& sys = containers.Devices();
  // One device list for each of the two threads.
  std::vector<lxc::IoDevice> here, there;
  return collectContainersWith(
      sink, containers, base_, "io", kIoRows,
      [&](lxc::ContainerName name, lxc::IoStat& stat, lxc::Lxc::Scratch* scratch) {
        // Cleared before anything can fail, so an error return leaves zeros and not older counts.
        stat = lxc::IoStat{};
        std::string_view content;
        // Each thread keeps to its own buffer and device list, or one read would replace text the
        // other is still parsing.
        utils::Error err = scratch == nullptr
                               ? containers.ReadFile(name, kIoStatFile, content)
                               : containers.ReadFile(name, kIoStatFile, content, *scratch);
        if (err) return err;
        std::vector<lxc::IoDevice>& devices = scratch == nullptr ? here : there;
        if ((err = lxc::parseIoDevices(content, devices))) return err;
        // I/O through a stacked device is counted on the disk below as well: 4096 bytes written
        // through a device-mapper volume add 4096 to the sum, not 8192.
        stat = lxc::SumUnstacked(devices, sys, [&](std::string_view device) {
          logUnknownDevice(sys, name.view(), device);
        });
        return utils::Error{};
      },
      [](lxc::ContainerName, const lxc::IoStat&) {});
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
