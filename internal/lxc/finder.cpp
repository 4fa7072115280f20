#include "internal/lxc/finder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "internal/lxc/lxc_library.h"
#include "internal/lxc/placement.h"
#include "internal/lxc/statfile.h"

namespace corvid::lxc {
namespace {

// Where a container's cgroup directory may sit below the root, tried in this
// order: named after the container (lxc.cgroup.dir.container = <name>), LXC 4
// and later's default "lxc.payload.<name>", and LXC 3's "lxc/<name>".
constexpr std::array<std::string_view, 3> kContainerDirPrefixes = {"", kPayloadPrefix, "lxc/"};
constexpr std::size_t kNotListed = ContainerListing::kNotListed;

// The root as given, lexically cleaned once, ending in "/".
std::string cleanRoot(const std::string& root) {
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  if (clean.empty() || clean.back() != '/') clean += '/';
  return clean;
}

}  // namespace

CgroupRoot::CgroupRoot(const std::string& path) : path_(cleanRoot(path)) {}

int CgroupRoot::Fd() {
  if (!opened_) {
    fd_ = utils::UniqueFd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    opened_ = true;
    struct statfs fs;
    struct stat st;
    if (fd_.valid() && ::fstatfs(fd_.get(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC &&
        ::fstat(fd_.get(), &st) == 0) {
      generatedDev_ = st.st_dev;
    }
  }
  return fd_.get();
}

std::string& CgroupDirectory::AppendBelow(std::string& out) const {
  if (!placed.empty()) return out.append(placed);
  return out.append(prefix).append(name);
}

void Finder::Reset(const ContainerListing& listing) {
  entries_.clear();
  entries_.resize(listing.Checked().safe.size());
  held_ = 0;
  initPids_.clear();
  monitors_.clear();
  retries_ = Retries{};
  started_.clear();
  lxcpathNames_.clear();
}

bool Finder::StartRead(int pid, std::uint64_t& ticks) const {
  const auto it = started_.find(pid);
  if (it == started_.end()) return false;
  ticks = it->second;
  return true;
}

int Finder::procFd() {
  if (!procOpened_) {
    procOpened_ = true;
    procFd_ = utils::UniqueFd(::open(procRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    procIsKernel_ = procFd_.valid() && IsKernelDirectory(procFd_.get());
  }
  return procFd_.get();
}

const std::string& Finder::lxcPathName(std::size_t path, const ContainerListing& listing) {
  if (lxcpathNames_.size() <= path) lxcpathNames_.resize(path + 1);
  if (lxcpathNames_[path].empty()) lxcpathNames_[path] = listing.LxcPath(path);
  return lxcpathNames_[path];
}

bool Finder::startOf(int pid, std::uint64_t& ticks) {
  if (StartRead(pid, ticks)) return true;
  const int proc = procFd();
  if (proc < 0 || !ReadStartTicksOf(proc, procIsKernel_, procRoot_, pid, statBuffer_, ticks)) {
    return false;
  }
  started_.emplace(pid, ticks);
  return true;
}

bool Finder::recall(ContainerName name, Entry& entry, std::size_t path,
                    const ContainerListing& listing) {
  ProcessMemory::Placement was;
  if (memory_ == nullptr || !memory_->PlacementOf(name.view(), was)) return false;
  // The same init (its id, and its start time: not a process that got the
  // id since), of the same lxcpath, and its directory still there. An init
  // that an administrator moved to another cgroup while it runs keeps the
  // directory it was placed in, which is the one LXC made for the
  // container and still addresses; only when that directory goes is the
  // monitor asked again.
  std::uint64_t ticks = 0;
  if (was.lxcpath != lxcPathName(path, listing) || !startOf(was.init.pid, ticks) ||
      ticks != was.init.startTicks || !openBelowRoot(was.placed.c_str(), entry, true)) {
    memory_->ForgetPlacement(name.view());
    return false;
  }
  entry.found = true;
  entry.init = std::make_unique<ByInit>();
  entry.init->initPid = was.init.pid;
  entry.init->placed = std::move(was.placed);
  return true;
}

Finder::Entry& Finder::Find(ContainerName name, std::size_t position,
                            const ContainerListing& listing, Entry& unlisted) {
  Entry& entry = position == kNotListed ? unlisted : entries_[position];
  if (!entry.resolved) {
    // Only a listed container is asked for: LXC knows nothing of others.
    find(name, entry, position == kNotListed ? kNotListed : listing.LxcPathOf(name), listing);
  }
  return entry;
}

CgroupDirectory Finder::Where(const Entry& entry, ContainerName name) {
  CgroupDirectory dir;
  dir.found = entry.found;
  dir.fd = entry.fd.valid() ? entry.fd.get() : -1;
  dir.name = name.view();
  if (entry.init != nullptr && !entry.init->placed.empty()) {
    dir.placed = entry.init->placed;
  } else {
    dir.prefix = entry.prefix;
  }
  return dir;
}

CgroupDirectory Finder::Directory(ContainerName name, std::size_t position,
                                  const ContainerListing& listing) {
  Entry unlisted;
  CgroupDirectory dir = Where(Find(name, position, listing, unlisted), name);
  // The directory of a name not listed closes on return.
  if (position == kNotListed) dir.fd = -1;
  return dir;
}

Finder::Placement Finder::PlacementOf(const Entry& entry, bool listed) {
  Placement p;
  p.found = entry.found;
  p.ambiguous = entry.ambiguous;
  const bool byInit = entry.init != nullptr && !entry.init->placed.empty();
  if (entry.init != nullptr) p.initPid = entry.init->initPid;
  if (entry.found && !byInit) p.prefix = entry.prefix;
  // A name not listed is found anew each time: nothing of it to point to.
  if (listed) {
    if (byInit) p.placed = entry.init->placed;
    if (entry.init != nullptr && entry.init->cause) p.cause = &entry.init->cause;
  }
  return p;
}

bool Finder::openBelowRoot(const char* below, Entry& entry, bool listed) {
  const int rootFd = root_.Fd();
  const int at = rootFd >= 0 ? rootFd : AT_FDCWD;
  std::string full;
  if (rootFd < 0) {
    full.assign(root_.Path()).append(below);
    below = full.c_str();
  }
  // The directory of a name not listed lives only for its read.
  if (!listed || held_ < kHeldDirectories) {
    utils::UniqueFd fd(::openat(at, below, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
      entry.fd = std::move(fd);
      if (listed) ++held_;
      return true;
    }
    if (errno != EMFILE && errno != ENFILE) return false;
  }
  // No descriptor to keep: a status query tells whether it is a directory,
  // and its files are opened by their path below the root, in as many
  // system calls as through a kept directory.
  struct stat st;
  return ::fstatat(at, below, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

void Finder::find(ContainerName name, Entry& entry, std::size_t path,
                  const ContainerListing& listing) {
  entry.resolved = true;
  if (findFixed(name, entry, path != kNotListed)) return;
  if (path == kNotListed || recall(name, entry, path, listing)) return;
  placeByInit(name, entry, path, listing);
}

bool Finder::findFixed(ContainerName name, Entry& entry, bool listed) {
  // The plain name comes first, so a host laid out that way pays one open.
  for (std::string_view candidate : kContainerDirPrefixes) {
    below_.assign(candidate).append(name.view());
    if (!openBelowRoot(below_.c_str(), entry, listed)) continue;
    if (candidate == kPayloadPrefix && retried(name)) {
      entry.ambiguous = true;
      if (entry.fd.valid() && listed) --held_;
      entry.fd.reset();
      return false;
    }
    entry.found = true;
    entry.prefix = candidate;
    return true;
  }
  return false;
}

LibraryAsks::InitAnswer Finder::monitorAnswer(ContainerName name, std::size_t path,
                                              const ContainerListing& listing) {
  if (monitors_.size() <= path) monitors_.resize(path + 1);
  const std::string lxcpath = listing.LxcPath(path);
  if (monitors_[path].asked) {
    const auto it = monitors_[path].answers.find(std::string(name.view()));
    if (it != monitors_[path].answers.end()) return it->second;
    return LibraryAsks::Shared().InitPid(lxcpath, std::string(name.view()), listing.Deadline());
  }
  monitors_[path].asked = true;
  // A host that puts one container outside the fixed places mostly puts
  // them all there: the others of this lxcpath are looked for now, and
  // those no fixed place holds asked for together.
  std::vector<std::string> names = {std::string(name.view())};
  std::vector<std::size_t> others;
  const std::vector<ContainerName>& safe = listing.Checked().safe;
  for (std::size_t i = 0; i < safe.size() && i < entries_.size(); ++i) {
    Entry& other = entries_[i];
    if (other.resolved || listing.LxcPathOf(safe[i]) != path) continue;
    other.resolved = true;
    if (findFixed(safe[i], other, true) || recall(safe[i], other, path, listing)) continue;
    others.push_back(i);
    names.emplace_back(safe[i].view());
  }
  const std::vector<LibraryAsks::InitAnswer> answers =
      LibraryAsks::Shared().InitPids(lxcpath, names, listing.Deadline());
  for (std::size_t i = 0; i < names.size(); ++i) {
    monitors_[path].answers.emplace(names[i], answers[i]);
  }
  for (std::size_t i : others) placeByInit(safe[i], entries_[i], path, listing);
  return answers.front();
}

bool Finder::retried(ContainerName name) {
  if (!retries_.read) {
    retries_.read = true;
    // One read of the root per gathering, and only on a host that uses
    // lxc.payload.<name>: cheaper than a lookup per container, and it sees
    // "-2" where "-1" is gone too.
    const int fd = ::open(root_.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (!entry.starts_with(kPayloadPrefix)) continue;
        entry.remove_prefix(kPayloadPrefix.size());
        const std::size_t dash = entry.rfind('-');
        if (dash == std::string_view::npos || dash == 0 || dash + 1 == entry.size()) continue;
        if (entry.find_first_not_of("0123456789", dash + 1) != std::string_view::npos) continue;
        retries_.names.emplace_back(entry.substr(0, dash));
      }
      ::closedir(d);
    } else if (fd >= 0) {
      ::close(fd);
    }
    std::sort(retries_.names.begin(), retries_.names.end());
  }
  return std::binary_search(retries_.names.begin(), retries_.names.end(), name.view());
}

const Finder::InitPids& Finder::initPids(std::size_t path, const ContainerListing& listing) {
  if (initPids_.size() <= path) initPids_.resize(path + 1);
  InitPids& ask = initPids_[path];
  if (ask.asked) return ask;
  ask.asked = true;
  std::string out;
  if (auto err = listing.Run(path, {"-f", "-F", std::string(kInitPidFormat), "--running"}, out)) {
    ask.err = err;
    return ask;
  }
  ask.err = ParseInitPids(out, ask.pids);
  return ask;
}

void Finder::placeByInit(ContainerName name, Entry& found, std::size_t path,
                         const ContainerListing& listing) {
  found.init = std::make_unique<ByInit>();
  ByInit& dir = *found.init;
  // The container's monitor first, one command through liblxc: no process
  // started and no namespace entered.
  const LibraryAsks::InitAnswer answer = monitorAnswer(name, path, listing);
  using Kind = LibraryAsks::InitAnswer::Kind;
  switch (answer.kind) {
    case Kind::kAnswered:
      dir.initPid = answer.pid;
      break;
    case Kind::kLate:
      dir.cause = utils::Error(utils::ErrorCode::kDeadlineExceeded,
                               "its monitor did not answer the ask for its init in time");
      return;
    case Kind::kPending:
      dir.cause = utils::Error(utils::ErrorCode::kDeadlineExceeded,
                               "its monitor has not answered an earlier ask for its init");
      return;
    case Kind::kNoThread:
      dir.cause = utils::Error("no thread to ask its monitor for its init");
      return;
  }
  if (dir.initPid == 0) {
    // No monitor answered at the socket liblxc knows: lxc-ls, which a host
    // may wrap or replace, is asked before the container is given up.
    const InitPids& ask = initPids(path, listing);
    if (ask.err) {
      dir.cause = utils::Error("asking lxc-ls for its init: " + ask.err.Message());
      return;
    }
    const auto it = ask.pids.find(std::string(name.view()));
    if (it == ask.pids.end()) {
      // Not running by LXC's word (it stopped since the listing, say).
      dir.cause = utils::Error(utils::ErrorCode::kNotFound, "lxc-ls gives no init process for it");
      return;
    }
    dir.initPid = it->second;
  }
  // The init's start time before its cgroup: should the id go to another
  // process in between, the next gathering finds another start time and
  // asks again, rather than keep the other's cgroup.
  std::uint64_t ticks = 0;
  const bool started = memory_ != nullptr && startOf(dir.initPid, ticks);
  const std::string file = procRoot_ + "/" + std::to_string(dir.initPid) + "/cgroup";
  // The init exited since LXC named it: the container stopped, which is no
  // fault of the ask.
  const auto initExited = [&] {
    struct stat st;
    const std::string proc = procRoot_ + "/" + std::to_string(dir.initPid);
    if (::stat(proc.c_str(), &st) == 0 || errno != ENOENT) return false;
    dir.cause = utils::Error(utils::ErrorCode::kNotFound,
                             "its init process " + std::to_string(dir.initPid) + " has exited");
    return true;
  };
  std::string content;
  bool opened = false;
  if (auto err = utils::ReadFile(file, content, opened)) {
    if (opened || !initExited()) dir.cause = err;
    return;
  }
  std::string initPath;
  if (auto err = UnifiedCgroupPath(content, initPath)) {
    dir.cause = utils::Error(file + ": " + err.Message());
    return;
  }
  std::string below;
  if (auto err = CutPayloadPath(initPath, name.view(), below)) {
    dir.cause = err;
    return;
  }
  if (!openBelowRoot(below.c_str(), found, true)) {
    if (!initExited()) {
      dir.cause =
          utils::Error("init cgroup " + initPath + ": no directory " + root_.Path() + below);
    }
    return;
  }
  found.found = true;
  dir.placed = std::move(below);
  if (started) {
    memory_->RememberPlacement(name.view(),
                               {{dir.initPid, ticks}, lxcPathName(path, listing), dir.placed});
  }
}

}  // namespace corvid::lxc
