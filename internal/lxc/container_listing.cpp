#include "internal/lxc/container_listing.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>

#include "internal/lxc/listing.h"
#include "internal/lxc/lxc_library.h"
#include "internal/lxc/statfile.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

ContainerListing::ContainerListing(std::string command, std::chrono::milliseconds timeout)
    : command_(std::move(command)), timeout_(timeout) {}

utils::Error ContainerListing::Update(utils::Deadline deadline, bool& replaced) {
  replaced = false;
  deadline_ = deadline;
  Result got;
  bool any = false;
  utils::Error err = fetch(got.all, got.listedBy, deadline, any);
  if (!any) return err;
  // The names are checked under the deadline too; a listing whose check did
  // not end in time is a failed one. Moving the vector keeps its elements
  // where they are, so the views of `checked` stay valid.
  if (auto late = CheckContainerNames(got.all, got.checked, deadline)) return late;
  names_ = std::move(got);
  replaced = true;
  return err;
}

const utils::Error& ContainerListing::Once(utils::Deadline deadline, bool& replaced) {
  replaced = false;
  if (!once_.listed) {
    const utils::Clock::time_point start = utils::Clock::now();
    once_.err = Update(deadline, replaced);
    once_.took = utils::Clock::now() - start;
    once_.listed = true;
  }
  return once_.err;
}

std::size_t ContainerListing::Position(ContainerName name, std::size_t& last) const {
  const std::vector<ContainerName>& listed = names_.checked.safe;
  // The name of the last read, or the one after it (or before it, for reads
  // from the last name back), views the same listed text and needs no search.
  const auto viewsListed = [&](std::size_t i) {
    return i < listed.size() && listed[i].view().data() == name.view().data() &&
           listed[i].view().size() == name.view().size();
  };
  if (viewsListed(last + 1)) return ++last;
  if (viewsListed(last)) return last;
  if (last != 0 && viewsListed(last - 1)) return --last;
  const auto it = std::lower_bound(listed.begin(), listed.end(), name);
  if (it == listed.end() || *it != name) return kNotListed;
  last = static_cast<std::size_t>(it - listed.begin());
  return last;
}

std::size_t ContainerListing::LxcPathOf(ContainerName name) const {
  if (lxcPaths_.empty()) return 0;
  const auto by = names_.listedBy.find(std::string(name.view()));
  return by == names_.listedBy.end() ? 0 : by->second;
}

utils::Error ContainerListing::Run(std::size_t lxcpath, std::vector<std::string> args,
                                   std::string& out) const {
  if (!lxcPaths_.empty()) args.insert(args.begin(), {"-P", lxcPaths_[lxcpath]});
  return RunLxcTool(command_, args, timeout_, deadline_, out);
}

std::string ContainerListing::LxcPath(std::size_t lxcpath) const {
  return lxcPaths_.empty() ? LxcLibrary::Shared().DefaultLxcPath() : lxcPaths_[lxcpath];
}

utils::Error ContainerListing::listOne(std::size_t lxcpath, utils::Deadline deadline,
                                       std::vector<std::string>& names) const {
  // A library that does not load lists as lxc-ls does (the process warns
  // once).
  if (library_ && LxcLibrary::Shared().Load()) {
    // The time limit holds for the library's listing as for lxc-ls's.
    const utils::Deadline limit = utils::Clock::now() + timeout_;
    RunningHints hints;
    if (memory_) {
      auto proc = std::make_shared<utils::UniqueFd>(
          ::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (proc->valid()) {
        const bool kernel = IsKernelDirectory(proc->get());
        hints.known = [memory = memory_, proc, path = procRoot_, kernel](const char* name) {
          thread_local std::string buffer;  // each listing thread's, kept
          return memory->InitLives(name, proc->get(), kernel, path, buffer);
        };
        // The monitor's init is the container's, PID 1 of its namespaces, as
        // the placement's ask finds it.
        hints.learned = [memory = memory_, proc, path = procRoot_, kernel](const char* name,
                                                                           int pid) {
          thread_local std::string buffer;
          std::uint64_t ticks = 0;
          if (ReadStartTicksOf(proc->get(), kernel, path, pid, buffer, ticks)) {
            memory->RememberInit(name, {pid, ticks});
          }
        };
      }
    }
    if (auto err = LibraryAsks::Shared().Running(
            LxcPath(lxcpath), deadline == utils::kNoDeadline ? limit : std::min(deadline, limit),
            names, std::move(hints))) {
      return err;
    }
    // lxc-ls prints its names sorted; the library gives the order of its
    // sockets.
    std::sort(names.begin(), names.end());
    return {};
  }
  std::string out;
  utils::Error err =
      lxcPaths_.empty()
          ? RunListing(command_, timeout_, deadline, out)
          : RunLxcTool(command_, {"-P", lxcPaths_[lxcpath], "--running"}, timeout_, deadline, out);
  if (err) return err;
  names = splitContainerNames(out);
  return {};
}

utils::Error ContainerListing::fetch(std::vector<std::string>& names,
                                     std::unordered_map<std::string, std::size_t>& listedBy,
                                     utils::Deadline deadline, bool& got) {
  names.clear();
  repeats_.clear();
  got = false;
  if (lxcPaths_.empty()) {
    if (auto err = listOne(0, deadline, names)) return err;
    got = true;
    return {};
  }
  // Each lxcpath in turn; a name a later one lists again is collected from
  // the first (LXC would read the same cgroup name for both).
  utils::Error firstErr;
  for (std::size_t i = 0; i < lxcPaths_.size(); ++i) {
    std::vector<std::string> listed;
    if (auto err = listOne(i, deadline, listed)) {
      if (!firstErr) firstErr = utils::Error("lxcpath " + lxcPaths_[i] + ": " + err.Message());
      continue;
    }
    got = true;
    for (std::string& name : listed) {
      const auto [it, first] = listedBy.emplace(name, i);
      if (!first && it->second != i) {
        repeats_.push_back({name, lxcPaths_[it->second], lxcPaths_[i]});
        continue;
      }
      names.push_back(std::move(name));
    }
  }
  return firstErr;
}

}  // namespace corvid::lxc
