#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/exporter/registry.h"
#include "internal/lxc/filesystem.h"
#include "internal/lxc/pending_calls.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// The group `filesystem`: the size and free space of each running
// container's root file system, statvfs of its init's /proc/PID/root/,
// labelled `name`. A root on the file system of the container's lxcpath
// (LXC's dir backend) gives no sample: its numbers are the host's. The
// statvfs calls run on workers (PendingCalls) that outlive the scrape: a
// scrape waits for them until its deadline, and a container whose call of
// an earlier scrape has not returned is not asked again until it has (no
// sample, and one warning per scrape names every such container).
class LxcFilesystem : public exporter::Metric {
 public:
  // How a container's root is asked (lxc::StatRootCall of its
  // /proc/PID path); a test gives one that blocks.
  using StatCall = std::function<lxc::RootStat(const std::string& pidPath)>;
  explicit LxcFilesystem(StatCall stat = lxc::StatRootCall);
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                   lxc::ContainerProcesses& processes) override;
  std::string_view Name() const override { return "filesystem"; }

  // The most statvfs calls of one scrape that run at once.
  static constexpr std::size_t kInFlight = 4;
  // The calls not returned yet, for tests.
  std::size_t Pending() const { return calls_.Pending(); }

 private:
  baseMetrics size_, avail_, free_;
  StatCall stat_;
  lxc::PendingCalls<lxc::RootStat> calls_;
};

std::shared_ptr<LxcFilesystem> NewLxcFilesystem();

}  // namespace corvid::metrics
