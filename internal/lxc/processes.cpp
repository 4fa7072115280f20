#include "internal/lxc/processes.h"

#include <fcntl.h>

#include "internal/lxc/start_time.h"
#include "internal/lxc/statfile.h"

namespace corvid::lxc {

int ContainerProcesses::procRoot() {
  if (!procOpened_) {
    procOpened_ = true;
    procRootPath_ = reader_.ProcRoot();
    procRoot_ = utils::UniqueFd(::open(procRootPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    procIsKernel_ = procRoot_.valid() && IsKernelDirectory(procRoot_.get());
  }
  return procRoot_.get();
}

bool ContainerProcesses::recall(ContainerName name, Found& f) {
  ProcessMemory* memory = reader_.Memory();
  ProcessMemory::Process was;
  if (memory == nullptr || !memory->InitOf(name.view(), was)) return false;
  const int proc = procRoot();
  ProcessDir process;
  std::uint64_t ticks = 0;
  // The finder read the same process's stat a moment ago when it placed
  // the container by this init: that read serves, as an id reused within
  // one gathering would need the kernel's whole range of ids to go round.
  // One past the held ones is named by its id, not opened.
  bool opened = false;
  if (proc >= 0 && held_ >= kHeldProcesses) {
    process.pid = was.pid;
    process.path = procRootPath_ + "/" + std::to_string(was.pid);
    process.kernel = procIsKernel_;
    process.base = proc;
    process.basePath = procRootPath_;
    opened = true;
  } else if (proc >= 0) {
    opened = !OpenProcessDir(proc, procIsKernel_, procRootPath_, was.pid, process);
  }
  const bool same =
      opened && (reader_.StartRead(was.pid, ticks) || !ReadStartTicks(process, buffer_, ticks)) &&
      ticks == was.startTicks;
  if (!same) {
    memory->ForgetInit(name.view());
    return false;
  }
  // An init that an administrator moved to another cgroup while it runs is
  // still the container's: PID 1 of its namespaces, with its root and its
  // network. It is kept until it exits.
  f.init.outcome = InitOutcome::kFound;
  f.init.process = std::move(process);
  f.startTicks = ticks;
  return true;
}

void ContainerProcesses::search(ContainerName name, Found& f) {
  const Lxc::ProcessSource src = reader_.SourceOf(name);
  if (!src.found) {
    f.init.outcome = InitOutcome::kGone;
    f.init.why = "its cgroup directory was not found";
    return;
  }
  utils::UniqueFd own;
  int dir = src.cgroupFd;
  if (dir < 0) {
    own = utils::UniqueFd(::open(src.cgroupPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    dir = own.get();
  }
  const int proc = procRoot();
  if (dir < 0) {
    f.init.outcome = InitOutcome::kGone;
    f.init.why = "its cgroup " + src.cgroupPath + " was removed";
    return;
  }
  if (proc < 0) {
    f.init.outcome = InitOutcome::kNotFound;
    f.init.why = procRootPath_ + " could not be opened";
    return;
  }
  const InitSearch where{dir, src.cgroupPath, proc, procRootPath_, src.kernel, procIsKernel_};
  f.init = FindInit(where, buffer_);
  if (f.init.outcome != InitOutcome::kFound) return;
  if (!reader_.StartRead(f.init.process.pid, f.startTicks)) {
    f.startErr = ReadStartTicks(f.init.process, buffer_, f.startTicks);
    if (f.startErr) return;
  }
  if (ProcessMemory* memory = reader_.Memory()) {
    memory->RememberInit(name.view(), {f.init.process.pid, f.startTicks});
  }
}

ContainerProcesses::Init ContainerProcesses::InitOf(ContainerName name) {
  auto [it, fresh] = inits_.try_emplace(std::string(name.view()));
  Found& f = it->second;
  if (fresh) {
    // A container whose cgroup directory this gathering did not find (its
    // monitor's answer is still out, say) has no init to give, remembered
    // or not.
    if (!reader_.Place(name).found) {
      f.init.outcome = InitOutcome::kGone;
      f.init.why = "its cgroup directory was not found";
    } else if (!recall(name, f)) {
      search(name, f);
    }
    if (f.init.outcome == InitOutcome::kFound && held_++ >= kHeldProcesses &&
        f.init.process.fd.valid()) {
      f.init.process.fd.reset();
      f.init.process.base = procRoot();
      f.init.process.basePath = procRootPath_;
    }
  }
  Init out;
  out.first = fresh;
  out.outcome = f.init.outcome;
  out.why = f.init.why;
  if (out.outcome != InitOutcome::kFound) return out;
  // Past the held ones the process is named by its id below /proc at each
  // use; a read after it exited fails as through its own directory.
  out.process = &f.init.process;
  return out;
}

const utils::Error& ContainerProcesses::StartTicks(ContainerName name, std::uint64_t& ticks) {
  auto it = inits_.find(name.view());
  if (it == inits_.end()) {
    InitOf(name);
    it = inits_.find(name.view());
  }
  ticks = it->second.startTicks;
  return it->second.startErr;
}

const utils::Error& ContainerProcesses::BootTime(std::uint64_t& btime) {
  if (!bootErr_) {
    const int proc = procRoot();
    if (proc < 0) {
      bootErr_ = utils::Error(procRootPath_ + " could not be opened");
    } else {
      bootErr_ = ReadBootTime(proc, procIsKernel_, procRootPath_, buffer_, btime_);
    }
  }
  btime = btime_;
  return *bootErr_;
}

const utils::Error& ContainerProcesses::OwnNetNamespace(NamespaceId& out) {
  if (!netErr_) {
    const int proc = procRoot();
    if (proc < 0) {
      netErr_ = utils::Error(procRootPath_ + " could not be opened");
    } else {
      utils::UniqueFd self(::openat(proc, "self", O_PATH | O_DIRECTORY | O_CLOEXEC));
      const std::string selfPath = procRootPath_ + "/self";
      if (!self.valid()) {
        netErr_ = utils::PathError("open", selfPath, errno);
      } else {
        netErr_ = ReadNetNamespace(self.get(), selfPath, ownNet_);
      }
    }
  }
  out = ownNet_;
  return *netErr_;
}

std::string ContainerProcesses::LxcPathOf(ContainerName name) {
  const Lxc::ProcessSource src = reader_.SourceOf(name);
  if (src.lxcpath.empty()) return std::string(kDefaultLxcPath);
  return std::string(src.lxcpath);
}

}  // namespace corvid::lxc

namespace corvid::lxc {

std::vector<std::string> ContainerProcesses::LxcPaths() const {
  if (reader_.LxcPaths().empty()) return {std::string(kDefaultLxcPath)};
  return reader_.LxcPaths();
}

}  // namespace corvid::lxc
