#include "internal/lxc/lxc.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "internal/lxc/listing.h"
#include "internal/lxc/statfile.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

const utils::Error ErrContainerNotFound(utils::ErrorCode::kNotFound, "container not found");

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
constexpr std::string_view kListCommand = "lxc-ls";

// Where a container's cgroup directory may sit below the root, tried in this
// order: named after the container (lxc.cgroup.dir.container = <name>), LXC 4
// and later's default "lxc.payload.<name>", and LXC 3's "lxc/<name>".
constexpr std::array<std::string_view, 3> kContainerDirPrefixes = {"", "lxc.payload.", "lxc/"};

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

utils::Error Lxc::UpdateContainerNameAll(utils::Deadline deadline) {
  std::vector<std::string> names;
  if (auto err = getContainerNameAll(names, deadline)) return err;
  containerNames_ = std::move(names);
  CheckContainerNames(containerNames_, checkedNames_);
  directories_.clear();
  directories_.resize(checkedNames_.safe.size());
  scratch_.lastRead = kNoneRead;
  return {};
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

utils::Error Lxc::getContainerNameAll(std::vector<std::string>& names, utils::Deadline deadline) {
  names.clear();
  std::string& out = scratch_.buffer;
  if (auto err = RunListing(listCommand_, listTimeout_, deadline, out)) return err;
  names = splitContainerNames(out);
  out.clear();
  return {};
}

int Lxc::root() {
  if (!rootOpened_) {
    // Opened once per reader, so that each query walks only the part of the
    // path below the root. Should the root not open, full paths give the
    // system's own error for each query.
    root_ = utils::UniqueFd(::open(cgroupRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rootOpened_ = true;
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
  if (!viewsListed(last)) {
    if (viewsListed(last + 1)) {
      ++last;
    } else {
      const auto it = std::lower_bound(listed.begin(), listed.end(), name);
      if (it == listed.end() || *it != name) {
        if (!scratch.resolved) findDirectory(name, scratch, reads.path);
        return scratch;
      }
      last = static_cast<std::size_t>(it - listed.begin());
    }
  }
  Directory& dir = directories_[last];
  if (!dir.resolved) findDirectory(name, dir, reads.path);
  return dir;
}

void Lxc::OpenDirectories() {
  Directory unused;
  for (ContainerName name : checkedNames_.safe) directoryOf(name, unused, scratch_);
}

void Lxc::findDirectory(ContainerName name, Directory& dir, std::string& path) {
  dir.resolved = true;
  const int rootFd = root();
  const int at = rootFd >= 0 ? rootFd : AT_FDCWD;
  // The plain name comes first, so a host laid out that way pays one open.
  for (std::string_view candidate : kContainerDirPrefixes) {
    path.assign(cgroupRoot_).append(candidate).append(name.view());
    const char* below = rootFd >= 0 ? path.c_str() + cgroupRoot_.size() : path.c_str();
    utils::UniqueFd fd(::openat(at, below, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
      dir.found = true;
      dir.prefix = candidate;
      dir.fd = std::move(fd);
      return;
    }
    if (errno != EMFILE && errno != ENFILE) continue;
    // No descriptor to keep: a status query tells whether it is a directory,
    // and its files are opened by their path below the root.
    struct stat st;
    if (::fstatat(at, below, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      dir.found = true;
      dir.prefix = candidate;
      return;
    }
  }
}

utils::Error Lxc::readStatFile(const Directory& dir, ContainerName name, std::string_view file,
                               std::string_view& content, Scratch& scratch) {
  content = {};
  std::string& path = scratch.path;
  path.assign(cgroupRoot_).append(dir.prefix).append(name.view()).append("/").append(file);
  const char* below = path.c_str();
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
  if (auto err = ReadStatFile({at, below, path}, scratch.buffer, size)) return err;
  content = std::string_view(scratch.buffer.data(), size);
  return {};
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
