/*
 * Turns statvfs counts into byte sizes and reports failures as error values. StatRoot starts from
 * a process's directory and StatFileSystem from an open descriptor; both clear the output first,
 * so a failed call leaves zeros, and both convert through UsageOf.
 */
#include "internal/lxc/filesystem.h"

#include <cerrno>

#include "pkg/utils/file.h"

namespace corvid::lxc {

FileSystemUsage UsageOf(const struct statvfs& st) {
  FileSystemUsage u;
  // The block counts are in units of f_frsize, not f_bsize. Multiplying as doubles avoids integer
  // wraparound: 1000 blocks of 4096 give 4096000.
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

utils::Error StatRoot(const std::string& pidPath, FileSystemUsage& out) {
  out = FileSystemUsage{};
  const std::string root = pidPath + "/root/";
  struct statvfs st;
  int rc = 0;
  do {
    rc = ::statvfs(root.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    utils::Error e = utils::PathError("statvfs", root, err);
    // Either code means the process is gone, so both become kNotFound with the message kept.
    if (err == ENOENT || err == ESRCH)
      return utils::Error(utils::ErrorCode::kNotFound, e.Message());
    return e;
  }
  out = UsageOf(st);
  return {};
}

RootStat StatRootCall(const std::string& pidPath) {
  RootStat out;
  out.err = StatRoot(pidPath, out.usage);
  return out;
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
