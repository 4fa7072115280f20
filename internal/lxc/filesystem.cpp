#include "internal/lxc/filesystem.h"

#include <fcntl.h>

#include <cerrno>

namespace corvid::lxc {

FileSystemUsage UsageOf(const struct statvfs& st) {
  FileSystemUsage u;
  const double frsize = static_cast<double>(st.f_frsize);
  u.SizeBytes = static_cast<double>(st.f_blocks) * frsize;
  u.AvailBytes = static_cast<double>(st.f_bavail) * frsize;
  u.FreeBytes = static_cast<double>(st.f_bfree) * frsize;
  u.fsid = st.f_fsid;
  u.blocks = st.f_blocks;
  return u;
}

bool SameFileSystem(const FileSystemUsage& a, const FileSystemUsage& b) {
  return a.fsid == b.fsid && a.blocks == b.blocks;
}

utils::Error StatRoot(int pidDir, const std::string& pidPath, FileSystemUsage& out) {
  out = FileSystemUsage{};
  const utils::UniqueFd root(::openat(pidDir, "root/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) {
    const int err = errno;
    utils::Error e = utils::PathError("open", pidPath + "/root/", err);
    if (err == ENOENT || err == ESRCH) {
      return utils::Error(utils::ErrorCode::kNotFound, e.Message());
    }
    return e;
  }
  return StatFileSystem(root.get(), pidPath + "/root/", out);
}

utils::Error StatFileSystem(int fd, const std::string& path, FileSystemUsage& out) {
  out = FileSystemUsage{};
  struct statvfs st;
  int rc = 0;
  do {
    rc = ::fstatvfs(fd, &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return utils::PathError("statvfs", path, errno);
  out = UsageOf(st);
  return {};
}

}  // namespace corvid::lxc
