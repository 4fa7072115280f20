/*
 * Measures each running container's root file system with statvfs and emits its size, available
 * and free bytes, leaving out roots that share the file system of their lxcpath. CollectWith first
 * finds each container's init, then runs one batch of calls for the lxcpaths and the roots, and
 * last compares the answers and emits the samples. Answers are matched to containers by index
 * alone, so asked must keep its order from the building of the batch to the reading of its
 * answers. calls_ belongs to the collector and not to one scrape, so a late call is still known to
 * the next one.
 */
#include "internal/metrics/lxc_filesystem.h"

#include <fcntl.h>

#include <map>
#include <string>
#include <vector>

#include "internal/lxc/processes.h"
#include "internal/metrics/collection.h"
#include "pkg/utils/file.h"

namespace corvid::metrics {
namespace {

// The keys of the calls: a container's root, and an lxcpath's file system
// (a text no container name can be: names hold no "/").
std::string lxcpathKey(const std::string& lxcpath) { return "lxcpath:" + lxcpath; }

// statvfs of the lxcpath's file system, as a call for PendingCalls.
lxc::RootStat statLxcPath(const std::string& lxcpath) {
  lxc::RootStat out;
  utils::UniqueFd fd(::open(lxcpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    out.err = utils::PathError("open", lxcpath, errno);
    return out;
  }
  out.err = lxc::StatFileSystem(fd.get(), lxcpath, out.usage);
  return out;
}

}  // namespace

LxcFilesystem::LxcFilesystem(StatCall stat)
    : size_(NewMetrics("lxc_filesystem_size_bytes",
                       "Size of the container's root file system (statvfs f_blocks), bytes.",
                       {"name"})),
      avail_(NewMetrics("lxc_filesystem_avail_bytes",
                        "Space of the container's root file system free to unprivileged "
                        "users (statvfs f_bavail), bytes.",
                        {"name"})),
      free_(NewMetrics("lxc_filesystem_free_bytes",
                       "Free space of the container's root file system (statvfs f_bfree), bytes.",
                       {"name"})),
      stat_(std::move(stat)) {}

// For a caller with no ContainerProcesses to share: builds one that lives for this gathering only.
bool LxcFilesystem::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  lxc::ContainerProcesses processes(containers);
  return CollectWith(sink, containers, processes);
}

bool LxcFilesystem::CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                                lxc::ContainerProcesses& processes) {
  using logger::Level;
  using logger::Log;
  using Calls = lxc::PendingCalls<lxc::RootStat>;
  // Taken here so that lines logged inside the lambda carry this method's location and not the
  // lambda's.
  const auto caller = std::source_location::current();
  // The containers whose init was found, and what their calls gave.
  struct Asked {
    // A view, still used when the samples are emitted, so the text behind files.Name() must
    // outlive the gathering call below.
    std::string_view name;
    std::string lxcpath;
    std::string pidPath;
    bool returned = false;
    lxc::RootStat got;
  };
  std::vector<Asked> asked;
  std::map<std::string, std::size_t> lxcpaths;  // lxcpath: its call's index
  bool ok = collectContainerFiles(
      sink, containers, "filesystem", [&](prom::Sink&, ContainerFiles& files) -> std::size_t {
        const auto name = lxc::ContainerName::Check(files.Name());
        const lxc::ContainerProcesses::Init init = processes.InitOf(*name);
        if (init.outcome != lxc::InitOutcome::kFound) {
          // A container without a found init is no failure: ok stays as it is, and the reason is
          // logged only when first is set.
          if (init.first) {
            Log(Level::Debug, caller, "Container {} init not found: {}", files.Name(), init.why);
          }
          return 0;
        }
        Asked& a = asked.emplace_back();
        a.name = files.Name();
        a.lxcpath = processes.LxcPathOf(*name);
        a.pidPath = init.process->path;
        return 0;
      });

  // One batch: the lxcpaths' file systems first, then the containers' roots,
  // at most kInFlight at a time: statvfs is quick where the file system
  // answers, and a few workers serve any number of containers.
  std::vector<Calls::Call> calls;
  calls.reserve(asked.size() + 1);
  for (const Asked& a : asked) {
    // calls.size() is the index the new call is about to take. With containers c1 and c3 on
    // lxcpath A and c2 on B, A gets index 0 and B index 1, first becomes 2, and the roots of c1,
    // c2 and c3 follow at 2, 3 and 4.
    const auto [lp, fresh] = lxcpaths.try_emplace(a.lxcpath, calls.size());
    if (fresh) {
      calls.push_back({lxcpathKey(a.lxcpath), [path = a.lxcpath] { return statLxcPath(path); }});
    }
  }
  const std::size_t first = calls.size();
  for (const Asked& a : asked) {
    // The lambda owns copies of the function and the path, since a late call may still run after
    // asked is gone.
    calls.push_back({std::string(a.name), [stat = stat_, path = a.pidPath] { return stat(path); }});
  }
  std::vector<Calls::Answer> answers = calls_.Run(std::move(calls), sink.Deadline(), kInFlight);
  std::vector<std::string_view> pending;  // not answered (or not asked) within the scrape
  for (std::size_t i = 0; i < asked.size(); ++i) {
    Asked& a = asked[i];
    Calls::Answer& got = answers[first + i];
    switch (got.outcome) {
      case Calls::Outcome::kReturned:
        a.returned = true;
        a.got = std::move(got.result);
        break;
      // Turned into an ordinary error, so the loop over the results warns and fails the gathering
      // instead of listing the container as pending.
      case Calls::Outcome::kNoThread:
        a.got.err = utils::Error("no thread could be started for statvfs");
        a.returned = true;
        break;
      // returned stays false in these cases, so the result loop passes over the container and only
      // the warning at the end names it.
      case Calls::Outcome::kLate:
      case Calls::Outcome::kNotStarted:
      case Calls::Outcome::kStillPending:
        pending.push_back(a.name);
        break;
    }
  }

  // The lxcpaths' file systems; one that did not answer compares with none.
  std::map<std::string, lxc::FileSystemUsage> lxcpathUsage;
  for (const auto& [lxcpath, index] : lxcpaths) {
    const Calls::Answer& got = answers[index];
    if (got.outcome != Calls::Outcome::kReturned) continue;
    // An lxcpath that cannot be read does not fail the gathering. It gets no entry in
    // lxcpathUsage, so the roots of its containers are reported without the comparison.
    if (got.result.err) {
      Log(Level::Debug, caller, "lxcpath {} file system unknown: {}", lxcpath, got.result.err);
      continue;
    }
    lxcpathUsage.emplace(lxcpath, got.result.usage);
  }
  // Slots 0, 1 and 2 are size, avail and free, and the Emit calls below must use the same numbers.
  // Samples are added by container but emitted by family, because the Prometheus text format wants
  // a family's samples together.
  FamilySamples found(3);
  for (const Asked& a : asked) {
    if (!a.returned) continue;
    if (a.got.err) {
      // The init was there at lookup and exited before statvfs, which is normal when a container
      // stops, so ok is not cleared.
      if (a.got.err.Is(utils::ErrorCode::kNotFound)) {
        Log(Level::Debug, caller, "Container {} file system skipped: its init exited: {}", a.name,
            a.got.err);
      } else {
        ok = false;
        Log(Level::Warning, caller, "Get container {} file system failed: {}", a.name, a.got.err);
      }
      continue;
    }
    const auto lp = lxcpathUsage.find(a.lxcpath);
    if (lp != lxcpathUsage.end() && lxc::SameFileSystem(a.got.usage, lp->second)) {
      Log(Level::Debug, caller,
          "Container {} file system skipped: its root is on the file system of lxcpath {} "
          "(dir backend), whose numbers are the host's",
          a.name, a.lxcpath);
      continue;
    }
    found.Add(0, a.name, a.got.usage.SizeBytes);
    found.Add(1, a.name, a.got.usage.AvailBytes);
    found.Add(2, a.name, a.got.usage.FreeBytes);
  }
  if (!pending.empty()) {
    ok = false;
    std::vector<std::string> names(pending.begin(), pending.end());
    Log(Level::Warning, caller,
        "statvfs of the root of {} containers has not returned within the scrape (a file system "
        "that does not answer?): no sample for {}",
        names.size(), NameList{names});
  }
  found.Emit(sink, 0, size_, prom::MetricType::Gauge);
  found.Emit(sink, 1, avail_, prom::MetricType::Gauge);
  found.Emit(sink, 2, free_, prom::MetricType::Gauge);
  return ok;
}

std::shared_ptr<LxcFilesystem> NewLxcFilesystem() { return std::make_shared<LxcFilesystem>(); }

namespace {
// The comma operator yields true after the call, so initialising this constant registers the
// collector, tied to the Filesystem field of the config.
const bool registered =
    (exporter::Register(NewLxcFilesystem(), &exporter::CollectorsConfig::Filesystem), true);
}  // namespace

}  // namespace corvid::metrics
