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

LxcFilesystem::LxcFilesystem()
    : size_(NewMetrics("lxc_filesystem_size_bytes",
                       "Size of the container's root file system (statvfs f_blocks), bytes.",
                       {"name"})),
      avail_(NewMetrics("lxc_filesystem_avail_bytes",
                        "Space of the container's root file system free to unprivileged "
                        "users (statvfs f_bavail), bytes.",
                        {"name"})),
      free_(NewMetrics("lxc_filesystem_free_bytes",
                       "Free space of the container's root file system (statvfs f_bfree), bytes.",
                       {"name"})) {}

bool LxcFilesystem::Collect(prom::Sink& sink, lxc::Lxc& containers) {
  lxc::ContainerProcesses processes(containers);
  return CollectWith(sink, containers, processes);
}

bool LxcFilesystem::CollectWith(prom::Sink& sink, lxc::Lxc& containers,
                                lxc::ContainerProcesses& processes) {
  using logger::Level;
  using logger::Log;
  using Calls = lxc::PendingCalls<lxc::RootStat>;
  const auto caller = std::source_location::current();
  // Every container's call is started first, so that they run side by side,
  // then each is waited for until the scrape's deadline.
  struct Asked {
    std::string_view name;
    std::string lxcpath;
    Calls::Ticket ticket;
  };
  std::vector<Asked> asked;
  std::map<std::string, Calls::Ticket> lxcpaths;
  std::vector<std::string_view> pending;  // not asked: an earlier call has not returned
  bool ok = collectContainerFiles(
      sink, containers, "filesystem", [&](prom::Sink&, ContainerFiles& files) -> std::size_t {
        const auto name = lxc::ContainerName::Check(files.Name());
        const lxc::ContainerProcesses::Init init = processes.InitOf(*name);
        if (init.outcome != lxc::InitOutcome::kFound) {
          Log(Level::Debug, caller, "Container {} file system skipped: init not found: {}",
              files.Name(), init.why);
          return 0;
        }
        Asked a{files.Name(), processes.LxcPathOf(*name), {}};
        auto [lp, fresh] = lxcpaths.try_emplace(a.lxcpath);
        if (fresh) {
          calls_.Begin(
              lxcpathKey(a.lxcpath), [path = a.lxcpath] { return statLxcPath(path); }, lp->second);
        }
        const Calls::Start s = calls_.Begin(
            std::string(files.Name()),
            [path = init.process->path] { return lxc::StatRootCall(path); }, a.ticket);
        if (s == Calls::Start::kStillPending) {
          pending.push_back(files.Name());
          return 0;
        }
        if (s == Calls::Start::kNoThread) {
          files.Broken("root file system", utils::Error("no thread could be started for statvfs"));
          return 0;
        }
        asked.push_back(std::move(a));
        return 0;
      });

  const utils::Deadline deadline = sink.Deadline();
  // The lxcpaths' file systems; one that did not answer compares with none.
  std::map<std::string, lxc::FileSystemUsage> lxcpathUsage;
  for (const auto& [lxcpath, ticket] : lxcpaths) {
    lxc::RootStat got;
    if (!ticket) continue;  // its earlier call has not returned
    if (!Calls::Wait(ticket, deadline, got)) continue;
    if (got.err) {
      Log(Level::Debug, caller, "lxcpath {} file system unknown: {}", lxcpath, got.err);
      continue;
    }
    lxcpathUsage.emplace(lxcpath, got.usage);
  }
  FamilySamples found(3);
  for (const Asked& a : asked) {
    lxc::RootStat got;
    if (!Calls::Wait(a.ticket, deadline, got)) {
      pending.push_back(a.name);
      continue;
    }
    if (got.err) {
      if (got.err.Is(utils::ErrorCode::kNotFound)) {
        Log(Level::Debug, caller, "Container {} file system skipped: its init exited: {}", a.name,
            got.err);
      } else {
        ok = false;
        Log(Level::Warning, caller, "Get container {} file system failed: {}", a.name, got.err);
      }
      continue;
    }
    const auto lp = lxcpathUsage.find(a.lxcpath);
    if (lp != lxcpathUsage.end() && lxc::SameFileSystem(got.usage, lp->second)) {
      Log(Level::Debug, caller,
          "Container {} file system skipped: its root is on the file system of lxcpath {} "
          "(dir backend), whose numbers are the host's",
          a.name, a.lxcpath);
      continue;
    }
    found.Add(0, a.name, got.usage.SizeBytes);
    found.Add(1, a.name, got.usage.AvailBytes);
    found.Add(2, a.name, got.usage.FreeBytes);
  }
  if (!pending.empty()) {
    ok = false;
    std::vector<std::string> names(pending.begin(), pending.end());
    Log(Level::Warning, caller,
        "statvfs of the root of {} containers has not returned (a file system that does not "
        "answer?): no sample for {}",
        names.size(), NameList{names});
  }
  found.Emit(sink, 0, size_, prom::MetricType::Gauge);
  found.Emit(sink, 1, avail_, prom::MetricType::Gauge);
  found.Emit(sink, 2, free_, prom::MetricType::Gauge);
  return ok;
}

std::shared_ptr<LxcFilesystem> NewLxcFilesystem() { return std::make_shared<LxcFilesystem>(); }

namespace {
const bool registered =
    (exporter::Register(NewLxcFilesystem(), &exporter::CollectorsConfig::Filesystem), true);
}  // namespace

}  // namespace corvid::metrics
