#include "internal/lxc/blockdev.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "pkg/utils/file.h"

namespace corvid::lxc {
namespace {

// Reads the small file `name` below the directory `at`; empty when it cannot.
std::string readSmall(int at, const char* name) {
  std::string out;
  utils::UniqueFd fd(::openat(at, name, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return out;
  std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

// Whether the directory `name` below `at` has an entry other than . and ..
bool nonEmptyDir(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  bool any = false;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(dir);
  return any;
}

// The value of KEY= in a uevent text.
std::string_view ueventValue(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace

BlockDevices::BlockDevices() : BlockDevices("/sys/dev/block") {}

BlockDevices::BlockDevices(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

const BlockDevice& BlockDevices::Get(std::string_view device, bool& fresh) {
  fresh = false;
  std::lock_guard lock(mu_);
  auto it = devices_.find(device);
  if (it != devices_.end()) return *it->second;
  fresh = true;
  auto info = std::make_unique<BlockDevice>(read(device));
  return *devices_.emplace(std::string(device), std::move(info)).first->second;
}

BlockDevice BlockDevices::read(std::string_view device) const {
  BlockDevice info;
  info.name.assign(device);
  if (device == "(unknown)" || !isIoDevice(device)) return info;
  const std::string path = root_ + "/" + std::string(device);
  utils::UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return info;
  info.known = true;
  const std::string uevent = readSmall(dir.get(), "uevent");
  if (const std::string_view name = ueventValue(uevent, "DEVNAME"); !name.empty()) {
    info.name.assign(name);
  }
  info.held = nonEmptyDir(dir.get(), "holders");
  // io.stat names whole disks; a disk whose partition is held (a PV or an
  // md member on sda2) passes the holder's I/O down just the same. The
  // partitions are the subdirectories named after the disk ("sda1",
  // "nvme0n1p1").
  if (!info.held && info.name != device) {
    const int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr) {
      while (const dirent* e = ::readdir(d)) {
        const std::string_view entry = e->d_name;
        if (entry.size() <= info.name.size() || !entry.starts_with(info.name)) continue;
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        const std::string holders = std::string(entry) + "/holders";
        if (nonEmptyDir(dir.get(), holders.c_str())) {
          info.held = true;
          break;
        }
      }
      ::closedir(d);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (device.starts_with("7:")) {  // major 7: a loop device
    const std::string file(trimmed(readSmall(dir.get(), "loop/backing_file")));
    struct stat st {};
    if (!file.empty() && ::stat(file.c_str(), &st) == 0) {
      unsigned major = ::major(st.st_dev), minor = ::minor(st.st_dev);
      // A file on a partition: io.stat names the disk the partition is of,
      // which is the directory above the partition's.
      const std::string part = root_ + "/" + std::to_string(major) + ":" + std::to_string(minor);
      if (utils::FileExists(part + "/partition")) {
        const std::string disk(trimmed(readSmall(AT_FDCWD, (part + "/../dev").c_str())));
        if (!disk.empty()) {
          info.backing = disk;
          return info;
        }
      }
      info.backing = std::to_string(major) + ":" + std::to_string(minor);
    }
  }
  return info;
}

}  // namespace corvid::lxc
