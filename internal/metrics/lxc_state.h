#pragma once

#include <time.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/lxc/container_config.h"
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

// The group `state`: whether each container the lxcpaths define runs
// (lxc_container_running, stopped ones included), whether its config starts
// it at boot (lxc_container_autostart), and for each running one whether its
// cgroup is frozen (lxc_container_frozen) and when its init started
// (lxc_container_start_time_seconds), all labelled `name`.
//
// A config is read again only when it may have changed: what it said is
// remembered with the status query that found the container defined, and
// taken again while a later query gives the same file, size and times, its
// change time at least lxc::kSettledSeconds before the query that went with
// the read. Only the defined containers of the last gathering are kept.
class LxcState : public exporter::Metric {
 public:
  // How a config is read (lxc::ReadStartAuto), and the wall clock its change
  // time is compared with (CLOCK_REALTIME); a test counts the reads and
  // moves the clock.
  using ReadConfig =
      std::function<utils::Error(const lxc::DefinedContainers& lxcpath, std::string_view name,
                                 std::string& buffer, bool& startAuto)>;
  using WallClock = std::function<struct timespec()>;
  static struct timespec RealTime();
  explicit LxcState(ReadConfig read = lxc::ReadStartAuto, WallClock clock = RealTime);
  bool Collect(prom::Sink& sink, lxc::Lxc& containers) override;
  bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                   lxc::ContainerProcesses& processes) override;
  std::string_view Name() const override { return "state"; }

  // The configs remembered, for tests.
  std::size_t RememberedConfigs() const;

 private:
  // What a config said, and the query it was read after.
  struct Remembered {
    std::string name;
    lxc::ConfigStat stat;
    bool startAuto = false;
  };
  // By lxcpath, sorted by name as the lxcpath's listing is.
  using Configs = std::unordered_map<std::string, std::vector<Remembered>>;

  baseMetrics running_, autostart_, frozen_, startTime_;
  ReadConfig read_;
  WallClock clock_;
  // The server runs one gathering at a time, but a collector may be called
  // from several threads at once: each gathering works from the configs the
  // last one to finish left, and sets its own.
  mutable std::mutex mu_;
  std::shared_ptr<const Configs> configs_;
};

std::shared_ptr<LxcState> NewLxcState();

}  // namespace corvid::metrics
