#include "internal/lxc/lxc.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/lxc/listing.h"
#include "internal/lxc/placement.h"
#include "internal/lxc/statfile.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

const utils::Error ErrContainerNotFound(utils::ErrorCode::kContainerGone, "container not found");

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
constexpr std::string_view kListCommand = "lxc-ls";

// Where a container's cgroup directory may sit below the root, tried in this
// order: named after the container (lxc.cgroup.dir.container = <name>), LXC 4
// and later's default "lxc.payload.<name>", and LXC 3's "lxc/<name>".
constexpr std::array<std::string_view, 3> kContainerDirPrefixes = {"", kPayloadPrefix, "lxc/"};
// The lxcpath of a name that no listing gave.
constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);

// Each record's file in the container's cgroup directory, and its parser.
template <typename Stat>
struct StatFile {
  std::string_view name;
  utils::Error (*parse)(std::string_view text, Stat& out);
};
StatFile<CPUStat> statFileOf(const CPUStat&) { return {"cpu.stat", parseCPUStat}; }
StatFile<MemoryStat> statFileOf(const MemoryStat&) { return {"memory.stat", parseMemoryStat}; }
StatFile<IoStat> statFileOf(const IoStat&) { return {"io.stat", parseIoStat}; }
StatFile<CgroupStat> statFileOf(const CgroupStat&) { return {"cgroup.stat", parseCgroupStat}; }

// The root as given, lexically cleaned once, ending in "/".
std::string cleanRoot(const std::string& root) {
  std::string clean = std::filesystem::path(root).lexically_normal().string();
  if (clean.empty() || clean.back() != '/') clean += '/';
  return clean;
}

}  // namespace

Lxc::Lxc() : Lxc(std::string(kCgroupRoot), std::string(kListCommand)) {}

Lxc::Lxc(std::string cgroupRoot, std::string listCommand, std::chrono::milliseconds listTimeout)
    : cgroupRoot_(cleanRoot(cgroupRoot)),
      listCommand_(std::move(listCommand)),
      listTimeout_(listTimeout) {}

Lxc NewLxc() { return Lxc{}; }

void Lxc::SetLxcPaths(std::vector<std::string> paths) { lxcPaths_ = std::move(paths); }

void Lxc::SetProcRoot(std::string procRoot) { procRoot_ = std::move(procRoot); }

utils::Error Lxc::UpdateContainerNameAll(utils::Deadline deadline) {
  deadline_ = deadline;
  std::vector<std::string> names;
  bool got = false;
  utils::Error err = getContainerNameAll(names, deadline, got);
  if (!got) return err;
  // The names are checked under the deadline too; a listing whose check did
  // not end in time is a failed one. Moving the vector keeps its elements
  // where they are, so the views of `checked` stay valid.
  CheckedNames checked;
  if (auto late = CheckContainerNames(names, checked, deadline)) return late;
  containerNames_ = std::move(names);
  checkedNames_ = std::move(checked);
  directories_.clear();
  directories_.resize(checkedNames_.safe.size());
  heldDirectories_ = 0;
  scratch_.lastRead = kNoneRead;
  initPids_.clear();
  retriesRead_ = false;
  retries_.clear();
  return err;
}

const utils::Error& Lxc::ListOnce(utils::Deadline deadline) {
  if (!listed_) {
    const utils::Clock::time_point start = utils::Clock::now();
    listingErr_ = UpdateContainerNameAll(deadline);
    listingTook_ = utils::Clock::now() - start;
    listed_ = true;
  }
  return listingErr_;
}

utils::Error Lxc::getContainerNameAll(std::vector<std::string>& names, utils::Deadline deadline,
                                      bool& got) {
  names.clear();
  repeats_.clear();
  got = false;
  if (lxcPaths_.empty()) {
    if (auto err = RunListing(listCommand_, listTimeout_, deadline, scratch_.buffer)) return err;
    names = splitContainerNames(scratch_.buffer);
    scratch_.buffer.clear();
    got = true;
    return {};
  }
  // Each lxcpath in turn; a name a later one lists again is collected from
  // the first (LXC would read the same cgroup name for both).
  utils::Error firstErr;
  std::unordered_map<std::string, std::size_t> listedBy;
  for (std::size_t i = 0; i < lxcPaths_.size(); ++i) {
    const std::vector<std::string> args = {"-P", lxcPaths_[i], "--running"};
    if (auto err = RunLxcTool(listCommand_, args, listTimeout_, deadline, scratch_.buffer)) {
      if (!firstErr) firstErr = utils::Error("lxcpath " + lxcPaths_[i] + ": " + err.Message());
      continue;
    }
    got = true;
    for (std::string& name : splitContainerNames(scratch_.buffer)) {
      const auto [it, first] = listedBy.emplace(name, i);
      if (!first && it->second != i) {
        repeats_.push_back({name, lxcPaths_[it->second], lxcPaths_[i]});
        continue;
      }
      names.push_back(std::move(name));
    }
    scratch_.buffer.clear();
  }
  if (got) listedBy_ = std::move(listedBy);
  return firstErr;
}

int Lxc::root() {
  if (!rootOpened_) {
    // Opened once per reader, so that each query walks only the part of the
    // path below the root. Should the root not open, full paths give the
    // system's own error for each query.
    root_ = utils::UniqueFd(::open(cgroupRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rootOpened_ = true;
    struct statfs fs;
    struct stat st;
    if (root_.valid() && ::fstatfs(root_.get(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC &&
        ::fstat(root_.get(), &st) == 0) {
      generatedDev_ = st.st_dev;
    }
  }
  return root_.get();
}

Lxc::Directory& Lxc::directoryOf(ContainerName name, Directory& scratch, Scratch& reads) {
  const std::vector<ContainerName>& listed = checkedNames_.safe;
  // The collectors read the listed containers in order, several files each:
  // the name of the last read, or the one after it, views the same listed
  // text and needs no search.
  std::size_t& last = reads.lastRead;
  const auto viewsListed = [&](std::size_t i) {
    return i < listed.size() && listed[i].view().data() == name.view().data() &&
           listed[i].view().size() == name.view().size();
  };
  bool isListed = true;
  if (viewsListed(last + 1)) {
    ++last;
  } else if (!viewsListed(last)) {
    const auto it = std::lower_bound(listed.begin(), listed.end(), name);
    isListed = it != listed.end() && *it == name;
    if (isListed) last = static_cast<std::size_t>(it - listed.begin());
  }
  Directory& dir = isListed ? directories_[last] : scratch;
  if (!dir.resolved) {
    // Only a listed container is asked for: LXC knows nothing of others.
    std::size_t path = &dir == &scratch ? kNotListed : 0;
    if (path == 0 && !lxcPaths_.empty()) {
      const auto by = listedBy_.find(std::string(name.view()));
      if (by != listedBy_.end()) path = by->second;
    }
    findDirectory(name, dir, path);
  }
  return dir;
}

Lxc::Placement Lxc::Place(ContainerName name) {
  Directory scratch;
  const Directory& dir = directoryOf(name, scratch, scratch_);
  Placement p;
  p.found = dir.found;
  p.ambiguous = dir.ambiguous;
  const bool byInit = dir.init != nullptr && !dir.init->placed.empty();
  if (dir.init != nullptr) p.initPid = dir.init->initPid;
  if (dir.found && !byInit) p.prefix = dir.prefix;
  // A name not listed is found anew each time: nothing of it to point to.
  if (&dir != &scratch) {
    if (byInit) p.placed = dir.init->placed;
    if (dir.init != nullptr && dir.init->cause) p.cause = &dir.init->cause;
  }
  return p;
}

Lxc::ProcessSource Lxc::SourceOf(ContainerName name) {
  ProcessSource s;
  const Placement p = Place(name);
  if (!p.found) return s;
  s.found = true;
  s.cgroupPath = cgroupRoot_;
  if (p.placed.empty()) {
    s.cgroupPath.append(p.prefix).append(name.view());
  } else {
    s.cgroupPath.append(p.placed);
  }
  Directory scratch;
  const Directory& dir = directoryOf(name, scratch, scratch_);
  if (&dir != &scratch && dir.fd.valid()) s.cgroupFd = dir.fd.get();
  if (!lxcPaths_.empty()) {
    const auto by = listedBy_.find(std::string(name.view()));
    if (by != listedBy_.end() && by->second < lxcPaths_.size()) s.lxcpath = lxcPaths_[by->second];
  }
  return s;
}

bool Lxc::openBelowRoot(const char* below, Directory& dir, bool listed) {
  const int rootFd = root();
  const int at = rootFd >= 0 ? rootFd : AT_FDCWD;
  if (rootFd < 0) {
    scratch_.path.assign(cgroupRoot_).append(below);
    below = scratch_.path.c_str();
  }
  // The directory of a name not listed lives only for its read.
  if (!listed || heldDirectories_ < kHeldDirectories) {
    utils::UniqueFd fd(::openat(at, below, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
      dir.fd = std::move(fd);
      if (listed) ++heldDirectories_;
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

void Lxc::findDirectory(ContainerName name, Directory& dir, std::size_t path) {
  dir.resolved = true;
  // The plain name comes first, so a host laid out that way pays one open.
  for (std::string_view candidate : kContainerDirPrefixes) {
    scratch_.name.assign(candidate).append(name.view());
    if (!openBelowRoot(scratch_.name.c_str(), dir, path != kNotListed)) continue;
    if (candidate == kPayloadPrefix && retried(name)) {
      dir.ambiguous = true;
      if (dir.fd.valid() && path != kNotListed) --heldDirectories_;
      dir.fd.reset();
      break;
    }
    dir.found = true;
    dir.prefix = candidate;
    return;
  }
  if (path != kNotListed) placeByInit(name, dir, path);
}

bool Lxc::retried(ContainerName name) {
  if (!retriesRead_) {
    retriesRead_ = true;
    // One read of the root per gathering, and only on a host that uses
    // lxc.payload.<name>: cheaper than a lookup per container, and it sees
    // "-2" where "-1" is gone too.
    const int fd = ::open(cgroupRoot_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        std::string_view entry(e->d_name);
        if (!entry.starts_with(kPayloadPrefix)) continue;
        entry.remove_prefix(kPayloadPrefix.size());
        const std::size_t dash = entry.rfind('-');
        if (dash == std::string_view::npos || dash == 0 || dash + 1 == entry.size()) continue;
        if (entry.find_first_not_of("0123456789", dash + 1) != std::string_view::npos) continue;
        retries_.emplace_back(entry.substr(0, dash));
      }
      ::closedir(d);
    } else if (fd >= 0) {
      ::close(fd);
    }
    std::sort(retries_.begin(), retries_.end());
  }
  return std::binary_search(retries_.begin(), retries_.end(), name.view());
}

const Lxc::InitPids& Lxc::initPids(std::size_t path) {
  if (initPids_.size() <= path) initPids_.resize(path + 1);
  InitPids& ask = initPids_[path];
  if (ask.asked) return ask;
  ask.asked = true;
  std::vector<std::string> args;
  if (!lxcPaths_.empty()) args = {"-P", lxcPaths_[path]};
  args.insert(args.end(), {"-f", "-F", std::string(kInitPidFormat), "--running"});
  std::string out;
  if (auto err = RunLxcTool(listCommand_, args, listTimeout_, deadline_, out)) {
    ask.err = err;
    return ask;
  }
  ask.err = ParseInitPids(out, ask.pids);
  return ask;
}

void Lxc::placeByInit(ContainerName name, Directory& found, std::size_t path) {
  found.init = std::make_unique<ByInit>();
  ByInit& dir = *found.init;
  const InitPids& ask = initPids(path);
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
      dir.cause = utils::Error("init cgroup " + initPath + ": no directory " + cgroupRoot_ + below);
    }
    return;
  }
  found.found = true;
  dir.placed = std::move(below);
}

utils::Error Lxc::readStatFile(const Directory& dir, ContainerName name, std::string_view file,
                               std::string_view& content, Scratch& scratch) {
  content = {};
  scratch.path.assign(cgroupRoot_);
  if (dir.init == nullptr || dir.init->placed.empty()) {
    scratch.path.append(dir.prefix).append(name.view());
  } else {
    scratch.path.append(dir.init->placed);
  }
  scratch.path.append("/").append(file);
  const char* below = scratch.path.c_str();
  int at = AT_FDCWD;
  if (dir.fd.valid()) {
    scratch.name.assign(file);
    at = dir.fd.get();
    below = scratch.name.c_str();
  } else if (const int rootFd = root(); rootFd >= 0) {
    at = rootFd;
    below += cgroupRoot_.size();
  }
  std::size_t size = 0;
  const StatFilePath path{at, below, scratch.path, generatedDev_};
  if (auto err = ReadStatFile(path, scratch.buffer, size)) return err;
  content = std::string_view(scratch.buffer.data(), size);
  return {};
}

void Lxc::OpenDirectories() {
  Directory unused;
  for (ContainerName name : checkedNames_.safe) directoryOf(name, unused, scratch_);
}

utils::Error Lxc::ReadFile(ContainerName name, std::string_view file, std::string_view& content) {
  return ReadFile(name, file, content, scratch_);
}

utils::Error Lxc::ReadFile(ContainerName name, std::string_view file, std::string_view& content,
                           Scratch& scratch) {
  content = {};
  Directory unlisted;
  const Directory& dir = directoryOf(name, unlisted, scratch);
  if (!dir.found) return ErrContainerNotFound;
  return readStatFile(dir, name, file, content, scratch);
}

template <typename Stat>
utils::Error Lxc::GetStat(ContainerName name, Stat& out) {
  return GetStat(name, out, scratch_);
}

template <typename Stat>
utils::Error Lxc::GetStat(ContainerName name, Stat& out, Scratch& scratch) {
  out = Stat{};
  const StatFile<Stat> file = statFileOf(out);
  std::string_view content;
  if (auto err = ReadFile(name, file.name, content, scratch)) return err;
  return file.parse(content, out);
}

#define CORVID_GET_STAT(Stat)                               \
  template utils::Error Lxc::GetStat(ContainerName, Stat&); \
  template utils::Error Lxc::GetStat(ContainerName, Stat&, Scratch&);
CORVID_GET_STAT(CPUStat)
CORVID_GET_STAT(MemoryStat)
CORVID_GET_STAT(IoStat)
CORVID_GET_STAT(CgroupStat)
#undef CORVID_GET_STAT

template <typename Stat>
utils::Error Lxc::getStat(std::string_view name, Stat& out) {
  out = Stat{};
  const auto checked = ContainerName::Check(name);
  if (!checked) return ErrContainerNotFound;
  return GetStat(*checked, out);
}

utils::Error Lxc::GetCPUStat(std::string_view name, CPUStat& out) { return getStat(name, out); }
utils::Error Lxc::GetMemoryStat(std::string_view name, MemoryStat& out) {
  return getStat(name, out);
}
utils::Error Lxc::GetIoStat(std::string_view name, IoStat& out) { return getStat(name, out); }
utils::Error Lxc::GetCgroupStat(std::string_view name, CgroupStat& out) {
  return getStat(name, out);
}

}  // namespace corvid::lxc
