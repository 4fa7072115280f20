#include "internal/lxc/lxc.h"

#include <fcntl.h>
#include <sys/stat.h>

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
  return {};
}

utils::Error Lxc::getContainerNameAll(std::vector<std::string>& names, utils::Deadline deadline) {
  names.clear();
  if (auto err = RunListing(listCommand_, listTimeout_, deadline, buffer_)) return err;
  names = splitContainerNames(buffer_);
  buffer_.clear();
  return {};
}

StatFilePath Lxc::at(const std::string& path) {
  if (!rootOpened_) {
    // Opened once per reader, so that each query walks only the part of the
    // path below the root. Should the root not open, full paths give the
    // system's own error for each query.
    root_ = utils::UniqueFd(::open(cgroupRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rootOpened_ = true;
  }
  if (!root_.valid()) return {AT_FDCWD, path.c_str(), path};
  return {root_.get(), path.c_str() + cgroupRoot_.size(), path};
}

bool Lxc::findDirectory(ContainerName name, std::string_view& prefix) {
  // The plain name comes first, so a host laid out that way pays one query.
  for (std::string_view candidate : kContainerDirPrefixes) {
    path_.assign(cgroupRoot_).append(candidate).append(name.view());
    const StatFilePath dir = at(path_);
    struct stat st;
    if (::fstatat(dir.dir, dir.name, &st, 0) == 0 && S_ISDIR(st.st_mode)) {
      prefix = candidate;
      return true;
    }
  }
  return false;
}

utils::Error Lxc::statFilePath(std::string_view prefix, ContainerName name, std::string_view file,
                               std::string& path, struct stat& st) {
  path.assign(cgroupRoot_).append(prefix).append(name.view()).append("/").append(file);
  return StatStatFile(at(path), st);
}

utils::Error Lxc::readStatFile(std::string_view prefix, ContainerName name, std::string_view file,
                               std::string_view& content) {
  content = {};
  struct stat st;
  if (auto err = statFilePath(prefix, name, file, path_, st)) return err;
  std::size_t size = 0;
  if (auto err = ReadStatFile(at(path_), st, buffer_, size)) return err;
  content = std::string_view(buffer_.data(), size);
  return {};
}

template <typename Stat>
utils::Error Lxc::GetStat(ContainerName name, Stat& out) {
  out = Stat{};
  std::string_view prefix;
  if (!findDirectory(name, prefix)) return ErrContainerNotFound;
  const StatFile<Stat> file = statFileOf(out);
  std::string_view content;
  if (auto err = readStatFile(prefix, name, file.name, content)) return err;
  return file.parse(content, out);
}

utils::Error Lxc::ReadFile(ContainerName name, std::string_view file, std::string_view& content) {
  content = {};
  std::string_view prefix;
  if (!findDirectory(name, prefix)) return ErrContainerNotFound;
  return readStatFile(prefix, name, file, content);
}

template utils::Error Lxc::GetStat(ContainerName, CPUStat&);
template utils::Error Lxc::GetStat(ContainerName, MemoryStat&);
template utils::Error Lxc::GetStat(ContainerName, IoStat&);
template utils::Error Lxc::GetStat(ContainerName, CgroupStat&);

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
