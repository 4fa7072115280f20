#pragma once

// The process-wide list of collectors. It is the one collector the server's
// Prometheus registry knows; a scrape gathers exactly what its members yield.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/config.h"
#include "internal/lxc/lxc.h"
#include "internal/lxc/processes.h"
#include "pkg/prom/collector.h"
#include "pkg/prom/registry.h"

namespace corvid::exporter {

// A collector of the system: puts zero or more samples into the sink.
// `containers` is the gathering's one reader of the host, shared by every
// collector of the gathering: its listing runs once, for the first collector
// that asks, and each container's directory is opened once.
class Metric {
 public:
  virtual ~Metric() = default;
  // False when the collector's family could not be read for a container the
  // listing gave, or the listing failed.
  virtual bool Collect(prom::Sink& sink, lxc::Lxc& containers) = 0;
  // The same with the gathering's view of the containers' processes, made
  // beside `containers` and shared by every collector of the gathering (an
  // init is found once for all the families that need it). The collectors
  // of the processes' families take it; the others collect as above.
  virtual bool CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                           lxc::ContainerProcesses& processes) {
    (void)processes;
    return Collect(sink, containers);
  }
  // The collector's name in corvid's report on its own scrape ("cpu"); empty
  // for a collector left out of that report.
  virtual std::string_view Name() const { return {}; }
};

// The group a collector is registered with: the switch of the collectors
// configuration that turns it on, or kEveryScrape for the families that
// every scrape has. A new group is one more switch in CollectorsConfig (and
// its key in the configuration file); its collector registers with it:
//   exporter::Register(NewLxcState(), &exporter::CollectorsConfig::State);
using Group = bool CollectorsConfig::*;
inline constexpr Group kEveryScrape = nullptr;

// A collector and the group it was registered with.
struct Registration {
  std::shared_ptr<Metric> metric;
  Group group = kEveryScrape;
};

class Registry : public prom::Collector {
 public:
  // Appends a collector of `group`; a collector registered twice is
  // collected twice.
  void Register(std::shared_ptr<Metric> metric, Group group = kEveryScrape);
  // A snapshot of the collectors, in registration order, whatever their group.
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // The same with each one's group.
  std::vector<Registration> GetRegistrations() const;

  // Announces nothing, so the Prometheus registry takes it unchecked.
  void Describe(std::vector<const prom::Desc*>& out) const override { (void)out; }
  // Makes one reader of the host and runs every collector of the snapshot
  // whose group is on, in order, on the calling thread with it; no lock is
  // held while they run.
  void Collect(prom::Sink& sink) override;

  // The collectors configuration of later gatherings: which groups are
  // collected, and whether corvid reports on its own scrape (Self: per
  // collector and for the listing whether it succeeded and how long it
  // took, the containers listed, and the build, SetBuildInfo). All off
  // until set.
  void SetCollectors(const CollectorsConfig& collectors);

  // Where the readers of later gatherings come from (lxc::NewLxc unless
  // set): a test points them at a fixture tree and a listing of its own.
  void SetReader(std::function<lxc::Lxc()> make);

  void SetBuildInfo(std::string version, std::string revision);

 private:
  // One collector's outcome in a gathering.
  struct Outcome {
    std::string_view name;
    bool ok;
    double seconds;
  };
  // The report on a gathering's own collection.
  void collectSelf(prom::Sink& sink, const lxc::Lxc& containers,
                   std::vector<Outcome>& outcomes) const;

  mutable std::shared_mutex mu_;
  std::vector<Registration> registrations_;
  std::function<lxc::Lxc()> makeReader_ = lxc::NewLxc;
  CollectorsConfig collectors_;
  std::string version_;
  std::string revision_;
  // What the gatherings learn of the containers' inits, kept from one to
  // the next; safe for gatherings that overlap.
  const std::shared_ptr<lxc::ProcessMemory> memory_ = std::make_shared<lxc::ProcessMemory>();
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide registry, created on first use (before any registration).
const std::shared_ptr<Registry>& DefaultRegistry();

// Register on the process-wide registry.
void Register(std::shared_ptr<Metric> metric, Group group = kEveryScrape);

// Registers the process-wide registry with `reg`. A refusal is a program
// fault: the process ends at once with the registry's error on stderr.
void RegisterPrometheus(prom::Registry& reg);

}  // namespace corvid::exporter
