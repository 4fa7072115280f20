/*
 * Reports which containers run, start at boot or are frozen, and when their init started.
 * CollectWith works in two passes: the first visits the running containers for frozen state and
 * start time, the second walks the lxcpaths for the defined containers and their autostart
 * setting. Names from both the listing and the lxcpaths meet in the `running` map, so stopped
 * containers appear as 0. Parsed configs are carried from one gathering to the next in configs_,
 * an immutable snapshot that is swapped under mu_. Failures in one part leave the other samples in
 * place but turn the result false.
 */
#include "internal/metrics/lxc_state.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/lxc/cgroup_events.h"
#include "internal/lxc/container_config.h"
#include "internal/lxc/processes.h"
#include "internal/lxc/start_time.h"
#include "internal/metrics/collection.h"

namespace corvid::metrics {

struct timespec LxcState::RealTime() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

LxcState::LxcState(ReadConfig read, WallClock clock)
    : running_(NewMetrics("lxc_container_running",
                          "Whether the container runs (1: the listing gave it) or not (0), for "
                          "every container the lxcpaths define.",
                          {"name"})),
      autostart_(NewMetrics(
          "lxc_container_autostart",
          "Whether the container's config sets lxc.start.auto = 1 (1) or not (0).", {"name"})),
      frozen_(NewMetrics("lxc_container_frozen",
                         "Whether the running container's cgroup is frozen (cgroup.events).",
                         {"name"})),
      startTime_(NewMetrics("lxc_container_start_time_seconds",
                            "When the running container's init started, in seconds since the "
                            "Unix epoch.",
                            {"name"})),
      read_(std::move(read)),
      clock_(std::move(clock)) {}

std::size_t LxcState::RememberedConfigs() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  // configs_ is null until a first gathering has finished, which counts as zero.
  if (configs_) {
    for (const auto& [lxcpath, configs] : *configs_) n += configs.size();
  }
  return n;
}

bool LxcState::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  lxc::ContainerProcesses processes(containers);
  return CollectWith(sink, containers, processes);
}

bool LxcState::CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                           lxc::ContainerProcesses& processes) {
  using logger::Level;
  using logger::Log;
  // Taken here and not inside the lambda, so that the log lines name this method.
  const auto caller = std::source_location::current();
  // The first two values index the families in `found`; kFamilies is their number, 2.
  enum { kFrozen, kStart, kFamilies };
  FamilySamples found(kFamilies);
  bool bootRead = false;
  std::uint64_t btime = 0;
  // The tick rate is queried once per process, on the first collection.
  static const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  bool ok = collectContainerFiles(
      sink, containers, "state", [&](prom::Sink&, ContainerFiles& files) -> std::size_t {
        std::size_t samples = 0;
        std::string_view content;
        if (files.Read("cgroup.events", content)) {
          lxc::CgroupEvents events;
          if (auto err = lxc::parseCgroupEvents(content, events)) {
            files.Broken("cgroup.events", err);
          } else if (events.HasFrozen) {
            found.Add(kFrozen, files.Name(), events.Frozen);
            ++samples;
          }
        }
        // A vanished cgroup directory ends the work on this container; a cgroup.events that is
        // merely unavailable or broken does not, as the start time comes from the init process.
        if (files.Gone()) return samples;
        const auto name = lxc::ContainerName::Check(files.Name());
        const lxc::ContainerProcesses::Init init = processes.InitOf(*name);
        if (init.outcome != lxc::InitOutcome::kFound) {
          if (init.first) {
            Log(Level::Debug, caller, "Container {} init not found: {}", files.Name(), init.why);
          }
          // The frozen sample may already be stored, so the count so far is returned instead of 0.
          return samples;
        }
        // Limits the boot time warning to one per collection, however many containers need the
        // value.
        if (!bootRead) {
          bootRead = true;
          if (const utils::Error& err = processes.BootTime(btime)) {
            Log(Level::Warning, caller, "Reading the boot time failed: {}", err);
          }
        }
        // Without a boot time the ticks cannot be placed on the epoch, so the start time is left
        // out while the frozen sample stays.
        if (processes.BootTime(btime)) return samples;
        std::uint64_t ticks = 0;
        if (const utils::Error& err = processes.StartTicks(*name, ticks)) {
          if (err.Is(utils::ErrorCode::kNotFound)) {
            Log(Level::Debug, caller, "Container {} start time skipped: its init exited: {}",
                files.Name(), err);
          } else {
            files.Broken("start time", err);
          }
          return samples;
        }
        found.Add(kStart, files.Name(), lxc::StartTimeSeconds(btime, ticks, ticksPerSecond));
        return samples + 1;
      });

  // Every defined container, and every listed one: running or not.
  const bool listed = !containers.ListingError();
  std::map<std::string, bool> running;  // name: listed
  // When the listing failed, `running` stays empty and the family emits nothing: a container
  // absent from a failed listing cannot be told from a stopped one.
  if (listed) {
    for (lxc::ContainerName name : containers.GetCheckedNames().safe) {
      running.emplace(std::string(name.view()), true);
    }
  }
  std::map<std::string, double> autostart;
  std::string buffer;
  ContainerWarnings warnings("state", caller);
  std::shared_ptr<const Configs> before;
  {
    // Only the pointer is copied under the lock. The snapshot is const and kept alive by `before`,
    // so it can be searched unlocked while another gathering installs a new one.
    const std::lock_guard lock(mu_);
    before = configs_;
  }
  // Built afresh each time, so configs of containers no longer defined drop out by not being
  // copied over.
  auto after = std::make_shared<Configs>();
  for (const std::string& lxcpath : processes.LxcPaths()) {
    lxc::DefinedContainers defined;
    // Read before the queries, so no later than any of them.
    const struct timespec queried = clock_();
    if (auto err = lxc::ListDefinedContainers(lxcpath, defined)) {
      if (err.Is(utils::ErrorCode::kNotFound)) {
        Log(Level::Debug, caller, "lxcpath {} defines no container: {}", lxcpath, err);
      } else {
        // An lxcpath that exists but cannot be listed fails the collection, yet the remaining
        // lxcpaths are still walked. Its remembered configs are not carried over and will be read
        // anew.
        ok = false;
        Log(Level::Warning, caller, "Listing the containers lxcpath {} defines failed: {}", lxcpath,
            err);
      }
      continue;
    }
    const std::vector<Remembered>* known = nullptr;
    if (before) {
      const auto it = before->find(lxcpath);
      if (it != before->end()) known = &it->second;
    }
    std::vector<Remembered>* keep = nullptr;
    for (std::size_t i = 0; i < defined.names.size(); ++i) {
      const std::string& name = defined.names[i];
      const lxc::ConfigStat& stat = defined.configs[i];
      if (!lxc::ContainerName::Check(name)) {
        Log(Level::Debug, caller, "Skipping defined container {}: the name cannot be a label",
            lxc::ShownName(name));
        continue;
      }
      // A name an earlier lxcpath defined is that one's.
      if (autostart.count(name) != 0) continue;
      // emplace leaves an existing entry alone, so a container the listing gave keeps true and
      // only the others become 0.
      if (listed) running.emplace(name, false);
      // The entry is created at the first name that gets this far, so an lxcpath without one adds
      // nothing. The pointer stays valid because unordered_map does not move its elements when it
      // grows.
      if (keep == nullptr) keep = &(*after)[lxcpath];
      if (known != nullptr) {
        // The binary search relies on `known` being sorted by name, which holds because entries
        // are appended in the order of the lxcpath's sorted listing.
        const auto it =
            std::lower_bound(known->begin(), known->end(), name,
                             [](const Remembered& r, const std::string& n) { return r.name < n; });
        if (it != known->end() && it->name == name && lxc::SameConfigStat(it->stat, stat)) {
          autostart.emplace(name, it->startAuto ? 1 : 0);
          // Carried over with its old status, which equals the new one, so the next gathering can
          // match it again.
          keep->push_back(*it);
          continue;
        }
      }
      bool start = false;
      if (auto err = read_(defined, name, buffer, start)) {
        // Destroyed since the lxcpath was read: no longer defined.
        if (err.Is(utils::ErrorCode::kNotFound)) {
          Log(Level::Debug, caller, "Container {} autostart skipped: {}", name, err);
          if (listed) {
            const auto it = running.find(name);
            // Only an entry marked not running is dropped; a container the listing gave is still
            // reported as running.
            if (it != running.end() && !it->second) running.erase(it);
          }
          // The value -1 means defined here but with no answer. It keeps the name taken, so a
          // later lxcpath with the same name is passed over, and the emitting loop filters it out.
          autostart.emplace(name, -1);
          continue;
        }
        ok = false;
        if (warnings.Allow()) {
          Log(Level::Warning, caller, "Get container {} autostart failed: {}", name, err);
        }
        // Same marker as above, but the container stays in `running`: its config could not be
        // read, though it is still defined.
        autostart.emplace(name, -1);
        continue;
      }
      autostart.emplace(name, start ? 1 : 0);
      // A file changed just before its query may change again under the
      // same time stamps: what this read gave is kept only for one that had
      // settled, and so read again next time otherwise.
      if (lxc::SettledBefore(stat, queried)) keep->push_back({name, stat, start});
    }
  }
  {
    const std::lock_guard lock(mu_);
    // With gatherings running at once, the last to get here wins; the snapshot is replaced whole
    // and never merged.
    configs_ = std::move(after);
  }
  warnings.Finish();
  // std::map iterates by name, so both families leave sorted although several lxcpaths
  // contributed.
  for (const auto& [name, on] : running) running_.collect(sink, {name}, on ? 1 : 0);
  for (const auto& [name, on] : autostart) {
    if (on >= 0) autostart_.collect(sink, {name}, on);
  }
  found.Emit(sink, kFrozen, frozen_, prom::MetricType::Gauge);
  found.Emit(sink, kStart, startTime_, prom::MetricType::Gauge);
  return ok;
}

std::shared_ptr<LxcState> NewLxcState() { return std::make_shared<LxcState>(); }

namespace {
// Runs during static initialisation; the member pointer names the config switch the group is
// registered with.
const bool registered =
    (exporter::Register(NewLxcState(), &exporter::CollectorsConfig::State), true);
}  // namespace

}  // namespace corvid::metrics
