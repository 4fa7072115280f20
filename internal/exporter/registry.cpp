/*
 * Keeps the registered collectors and runs them into one sink at each gathering. Collect copies
 * the list and the settings under the lock, makes one reader of the host, and passes it with one
 * view of the processes to each collector whose group is on; with Self on, the outcomes noted on
 * the way go to collectSelf. Changes take the mutex exclusively and reads take it shared, so a new
 * collector or switch counts from the next snapshot on.
 */
#include "internal/exporter/registry.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace corvid::exporter {

void Registry::Register(std::shared_ptr<Metric> metric, Group group) {
  std::unique_lock lock(mu_);
  registrations_.push_back({std::move(metric), group});
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Metric>> metrics;
  metrics.reserve(registrations_.size());
  for (const Registration& r : registrations_) metrics.push_back(r.metric);
  return metrics;
}

std::vector<Registration> Registry::GetRegistrations() const {
  std::shared_lock lock(mu_);
  return registrations_;
}

// Overlapping calls each work on their own reader, process view and outcomes; what they share is
// memory_, whose pointer is const and so needs no lock.
void Registry::Collect(prom::Sink& sink) {
  std::function<lxc::Lxc()> make;
  CollectorsConfig on;
  std::vector<Registration> registrations;
  {
    std::shared_lock lock(mu_);
    make = makeReader_;
    on = collectors_;
    // Copying the shared pointers keeps each metric alive until the gathering ends, which the name
    // views stored in `outcomes` rely on.
    registrations = registrations_;
  }
  const bool self = on.Self;
  lxc::Lxc containers = make();
  containers.SetMemory(memory_);
  lxc::ContainerProcesses processes(containers);
  std::vector<Outcome> outcomes;
  for (const Registration& r : registrations) {
    // The null test must come first: applying a null member pointer to `on` is undefined
    // behaviour.
    if (r.group != kEveryScrape && !(on.*r.group)) continue;
    Metric* metric = r.metric.get();
    // Noted before the call, so that only the collector during whose run the listing took place
    // has its time reduced. If it ran 0.30 s and the listing took 0.25 s of that, 0.05 s is
    // reported for it and 0.25 s under "listing".
    const bool listed = containers.Listed();
    const utils::Clock::time_point start = utils::Clock::now();
    const bool ok = metric->CollectWith(sink, containers, processes);
    utils::Clock::duration took = utils::Clock::now() - start;
    // The listing is reported on its own, not as part of whoever ran it.
    if (!listed && containers.Listed()) took -= containers.ListingTook();
    if (self && !metric->Name().empty()) {
      outcomes.push_back({metric->Name(), ok, std::chrono::duration<double>(took).count()});
    }
  }
  if (self) collectSelf(sink, containers, outcomes);
}

void Registry::collectSelf(prom::Sink& sink, const lxc::Lxc& containers,
                           std::vector<Outcome>& outcomes) const {
  static const prom::Desc kSuccess(
      "lxc_scrape_collector_success",
      "Whether a collector of this scrape read its family for every listed container (1) or not "
      "(0); the listing fails when lxc-ls does.",
      {"collector"});
  static const prom::Desc kDuration("lxc_scrape_collector_duration_seconds",
                                    "How long a collector of this scrape took, in seconds.",
                                    {"collector"});
  static const prom::Desc kContainers(
      "lxc_scrape_containers",
      "Containers the listing of this scrape gave, after the checks of their names.", {});
  static const prom::Desc kBuildInfo("corvid_build_info",
                                     "corvid's version and source revision; always 1.",
                                     {"version", "revision"});
  // When no collector asked for the listing, neither its outcome nor the container count is
  // reported, since a 0 would look like a host without containers.
  if (containers.Listed()) {
    outcomes.push_back({"listing", !containers.ListingError(),
                        std::chrono::duration<double>(containers.ListingTook()).count()});
    sink.Gauge(kContainers, {}, static_cast<double>(containers.GetCheckedNames().safe.size()));
  }
  // Sorting puts "listing" among the collectors by name and makes the order of samples independent
  // of registration order.
  std::sort(outcomes.begin(), outcomes.end(),
            [](const Outcome& a, const Outcome& b) { return a.name < b.name; });
  // Two passes rather than one keep the samples of each family together.
  for (const Outcome& o : outcomes) sink.Gauge(kSuccess, {o.name}, o.ok ? 1 : 0);
  for (const Outcome& o : outcomes) sink.Gauge(kDuration, {o.name}, o.seconds);
  // The build strings are read here, not in Collect's snapshot, and SetBuildInfo may be replacing
  // them at the same moment.
  std::shared_lock lock(mu_);
  sink.Gauge(kBuildInfo, {version_, revision_}, 1);
}

void Registry::SetReader(std::function<lxc::Lxc()> make) {
  std::unique_lock lock(mu_);
  makeReader_ = std::move(make);
}

void Registry::SetCollectors(const CollectorsConfig& collectors) {
  std::unique_lock lock(mu_);
  collectors_ = collectors;
}

void Registry::SetBuildInfo(std::string version, std::string revision) {
  std::unique_lock lock(mu_);
  version_ = std::move(version);
  revision_ = std::move(revision);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

const std::shared_ptr<Registry>& DefaultRegistry() {
  // A function-local static is built on the first call, so static initializers in other source
  // files can register collectors whatever order they run in.
  static const std::shared_ptr<Registry> registry = NewRegistry();
  return registry;
}

void Register(std::shared_ptr<Metric> metric, Group group) {
  DefaultRegistry()->Register(std::move(metric), group);
}

void RegisterPrometheus(prom::Registry& reg) { reg.MustRegister(DefaultRegistry()); }

}  // namespace corvid::exporter
