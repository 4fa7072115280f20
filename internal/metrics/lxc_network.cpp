/*
 * Gathers per-interface network counters of running containers and emits them as counter families.
 * For each listed container, CollectWith finds the init process, compares its network namespace
 * with corvid's own, then parses the init's net/dev into rows. The rows are held until the last
 * container has been read and only then emitted, family by family. kCounters ties it together: one
 * index picks a family's name and help, its NetDevice field, its slot in a row and its entry in
 * families_.
 */
#include "internal/metrics/lxc_network.h"

#include <string>
#include <vector>

#include "internal/lxc/net_dev.h"
#include "internal/lxc/net_namespace.h"
#include "internal/lxc/processes.h"
#include "internal/metrics/collection.h"
#include "pkg/utils/text.h"

namespace corvid::metrics {
namespace {

struct Counter {
  const char* name;
  const char* help;
  std::uint64_t lxc::NetDevice::*field;
};

// The name is joined to its neighbours as adjacent string literals, so it has to be a literal
// itself: an entry named "x" becomes lxc_network_x_total.
#define CORVID_NET_COUNTER(column, name, field)                                               \
  Counter{"lxc_network_" name "_total",                                                       \
          "Interface counter " name " inside the container (/proc/PID/net/dev of its init).", \
          &lxc::NetDevice::field},
constexpr Counter kCounters[] = {CORVID_NET_DEV_FIELDS(CORVID_NET_COUNTER)};
#undef CORVID_NET_COUNTER
// The constructor spells out the indices 0 to 7, so a field list of another length must stop the
// build rather than lose a family or read past the table.
static_assert(std::size(kCounters) == LxcNetwork::kFamilies);

baseMetrics counterBase(std::size_t i) {
  return NewMetrics(kCounters[i].name, kCounters[i].help, {"name", "interface"});
}

}  // namespace

LxcNetwork::LxcNetwork()
    : families_{counterBase(0), counterBase(1), counterBase(2), counterBase(3),
                counterBase(4), counterBase(5), counterBase(6), counterBase(7)} {}

bool LxcNetwork::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  // Used when no process lookup is handed in; CollectWith works with the caller's instead.
  lxc::ContainerProcesses processes(containers);
  return CollectWith(sink, containers, processes);
}

bool LxcNetwork::CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                             lxc::ContainerProcesses& processes) {
  using logger::Level;
  using logger::Log;
  const auto caller = std::source_location::current();
  // One container's interfaces: their names (copied out of the read buffer)
  // and their counters, kept so that each family leaves whole.
  struct Interface {
    std::string_view name;
    std::string interface;
    std::array<double, kFamilies> values;
  };
  std::vector<Interface> found;
  std::vector<lxc::NetDevice> devices;
  std::string full;
  bool ownRead = false;
  lxc::NamespaceId own;
  bool ownKnown = false;
  const bool ok = collectContainerFiles(
      sink, containers, "network", [&](prom::Sink&, ContainerFiles& files) -> std::size_t {
        const auto name = lxc::ContainerName::Check(files.Name());
        const lxc::ContainerProcesses::Init init = processes.InitOf(*name);
        if (init.outcome != lxc::InitOutcome::kFound) {
          if (init.first) {
            Log(Level::Debug, caller, "Container {} init not found: {}", files.Name(), init.why);
          }
          return 0;
        }
        // Corvid's own namespace is read at most once per collection, and only when some
        // container's init was found. The flag is set before the attempt, so a failure is warned
        // about once and not per container.
        if (!ownRead) {
          ownRead = true;
          if (const utils::Error& err = processes.OwnNetNamespace(own)) {
            Log(Level::Warning, caller, "Reading corvid's own network namespace failed: {}", err);
          } else {
            ownKnown = true;
          }
        }
        lxc::NamespaceId ns;
        if (auto err = lxc::ReadNetNamespace(*init.process, ns)) {
          // An init that exits between the lookup and this read is normal churn: a debug line, and
          // the collection still succeeds. Other errors go through Broken, which makes the whole
          // collection return false.
          if (err.Is(utils::ErrorCode::kNotFound)) {
            Log(Level::Debug, caller, "Container {} network skipped: its init exited: {}",
                files.Name(), err);
          } else {
            files.Broken("ns/net", err);
          }
          return 0;
        }
        if (ownKnown && ns == own) {
          Log(Level::Debug, caller,
              "Container {} network skipped: it shares corvid's network namespace, whose "
              "counters are the host's",
              files.Name());
          return 0;
        }
        if (auto err = lxc::ReadNetDev(*init.process, processes.Buffer(), devices, full)) {
          if (err.Is(utils::ErrorCode::kNotFound)) {
            Log(Level::Debug, caller, "Container {} network skipped: its init exited: {}",
                files.Name(), err);
          } else {
            files.Broken("net/dev", err);
          }
          return 0;
        }
        std::size_t samples = 0;
        for (const lxc::NetDevice& dev : devices) {
          if (lxc::HiddenInterface(dev.Name)) continue;
          if (!utils::ValidUtf8(dev.Name)) {
            Log(Level::Debug, caller, "Container {} interface {} skipped: not UTF-8", files.Name(),
                utils::Quote(dev.Name));
            continue;
          }
          Interface& i = found.emplace_back();
          i.name = files.Name();
          i.interface.assign(dev.Name);
          for (std::size_t f = 0; f < kFamilies; ++f) {
            // A double holds integers exactly up to 2^53; a larger counter is rounded.
            i.values[f] = static_cast<double>(dev.*(kCounters[f].field));
          }
          // An interface gives one sample per family, so a container with two reported interfaces
          // counts 16.
          samples += kFamilies;
        }
        return samples;
      });
  // Families form the outer loop so that each one's samples leave together, in listing order. This
  // also runs after a failure, so what was read before or after a broken container is still
  // emitted.
  for (std::size_t f = 0; f < kFamilies; ++f) {
    for (const Interface& i : found) {
      families_[f].collect(sink, prom::MetricType::Counter, {i.name, i.interface}, i.values[f]);
    }
  }
  return ok;
}

std::shared_ptr<LxcNetwork> NewLxcNetwork() { return std::make_shared<LxcNetwork>(); }

namespace {
// The comma expression gives the registration call a value, which makes it run during static
// initialisation.
const bool registered =
    (exporter::Register(NewLxcNetwork(), &exporter::CollectorsConfig::Network), true);
}  // namespace

}  // namespace corvid::metrics
