#include "internal/lxc/statfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/utils/file.h"

namespace corvid::lxc {
namespace {

// A file that changes under every read is rewritten without pause, which no
// statistics file is; a file that a writer changes now and then is read whole
// at the second try.
constexpr int kReadAttempts = 3;

utils::Error tooLarge(const std::string& path) {
  return utils::Error("read " + path + ": file too large (over 1 MiB)");
}

// The system's error for `op` on `path`; kNotFound for a file that is not
// there, for one the kernel refuses to show and for a /proc file of a
// process that exited after the open (ESRCH).
utils::Error fileError(std::string_view op, const std::string& path, int err) {
  utils::Error e = utils::PathError(op, path, err);
  if (err != ENOENT && err != EOPNOTSUPP && err != ESRCH) return e;
  return utils::Error(utils::ErrorCode::kNotFound, e.Message());
}

// An open that failed because the path leads nowhere says what a status
// query of the path would have said; the rest are the open's own failures.
utils::Error openFailed(const std::string& path, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return fileError("stat", path, err);
    default:
      return fileError("open", path, err);
  }
}

// Whether two status queries of one open file saw the same contents: the
// same size and modification time. A file system that stamps a change made
// after a query with a finer time than the query's (Linux 6.13 and later:
// ext4, xfs, btrfs, tmpfs) shows every write and truncation between the two.
// The change time is no guide: it also moves when the file is only renamed
// over or linked, which leaves every byte as it was. The kernel's generated
// files keep their times and report no size.
bool sameContents(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the open file `fd` from its start into `buffer` until a read gives
// nothing, fails (its errno is given), takes the file past kMaxStatFileSize,
// or was given more room than it filled when `ended()` says the file is then
// whole. That spares the empty read that would confirm the end: a regular
// file is whole once its reported size is in, and the kernel writes a cgroup
// statistics file whole at its first read and gives all of it to a read with
// room enough (a listing of many records, such as /proc's, comes a page at a
// time and is read to its empty read).
template <typename Ended>
int readChunks(int fd, std::string& buffer, std::size_t& size, const Ended& ended) {
  for (;;) {
    if (buffer.size() - size < 4096) buffer.resize(std::max<std::size_t>(8192, buffer.size() * 2));
    const std::size_t room = std::min(buffer.size() - size, kMaxStatFileSize + 1 - size);
    const ssize_t n = ::read(fd, buffer.data() + size, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    size += static_cast<std::size_t>(n);
    if (size > kMaxStatFileSize || (static_cast<std::size_t>(n) < room && ended())) return 0;
  }
}

// A cgroup2 file, which the kernel makes whole for each read: on the root's
// cgroup2 mount, reporting no size.
bool generated(const StatFilePath& file, const struct stat& st) {
  return file.generatedDev != 0 && st.st_dev == file.generatedDev && st.st_size == 0;
}

// The guards of an open file's status: a regular file no larger than the
// limit (cgroup files report no size; the read holds the limit for them).
utils::Error checkStatus(const struct stat& st, const std::string& path) {
  if (S_ISDIR(st.st_mode)) return utils::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return utils::Error("read " + path + ": not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxStatFileSize) return tooLarge(path);
  return {};
}

// A file last changed this many seconds before its open is not in the middle
// of a change while it is read: a writer stamps the change before it copies
// a byte, and no statistics file takes a second to write.
constexpr time_t kSettledSeconds = 2;

// The usual read, in one open, one read and one status query after it:
// `settled` when that gave one state of the file, that is a cgroup2 file
// (made whole at its read), or a regular file read to its reported size and
// last changed well before the open. Anything else (a file being changed, an
// empty or growing one, /proc's, which report no size) is left to the
// careful read. The status of a file that is not a regular one is only
// known after the read, which the non-blocking open keeps from hanging on a
// FIFO and the read's limit bounds; it is refused with the guards' texts
// whatever the read gave.
utils::Error readSettled(const StatFilePath& file, std::string& buffer, std::size_t& size,
                         bool& settled) {
  size = 0;
  settled = false;
  struct timespec opened;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &opened);
  const utils::UniqueFd fd(
      ::openat(file.dir, file.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return openFailed(file.full, errno);
  // What the file is, and so whether a short read ended it, is known after
  // the status query; until then every short read ends the read.
  const int readErr = readChunks(fd.get(), buffer, size, [] { return true; });
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    size = 0;
    return utils::PathError("stat", file.full, err);
  }
  utils::Error err = checkStatus(st, file.full);
  if (!err && readErr != 0) err = fileError("read", file.full, readErr);
  if (!err && size > kMaxStatFileSize) err = tooLarge(file.full);
  if (err) {
    size = 0;
    return err;
  }
  settled =
      generated(file, st) || (st.st_size > 0 && size == static_cast<std::size_t>(st.st_size) &&
                              st.st_mtim.tv_sec + kSettledSeconds <= opened.tv_sec);
  if (!settled) size = 0;
  return {};
}

// One open and whole read; `changed` when the file changed between the
// status query before the first read and the one after the end.
utils::Error readOnce(const StatFilePath& file, std::string& buffer, std::size_t& size,
                      bool& changed) {
  size = 0;
  changed = false;
  const utils::UniqueFd fd(
      ::openat(file.dir, file.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return openFailed(file.full, errno);
  struct stat before;
  if (::fstat(fd.get(), &before) != 0) return utils::PathError("stat", file.full, errno);
  if (auto err = checkStatus(before, file.full)) return err;
  const int readErr = readChunks(fd.get(), buffer, size, [&] {
    return before.st_size > 0 && size == static_cast<std::size_t>(before.st_size);
  });
  if (readErr != 0 || size > kMaxStatFileSize) {
    size = 0;
    return readErr != 0 ? fileError("read", file.full, readErr) : tooLarge(file.full);
  }
  struct stat after;
  if (::fstat(fd.get(), &after) != 0) {
    const int err = errno;
    size = 0;
    return utils::PathError("stat", file.full, err);
  }
  changed = !sameContents(before, after);
  if (changed) size = 0;
  return {};
}

// A file the kernel makes at its open: one open, reads to the end of its
// record or to the empty read, one status query for the guards unless the
// directory is the kernel's.
utils::Error readMade(const StatFilePath& file, std::string& buffer, std::size_t& size) {
  size = 0;
  const utils::UniqueFd fd(
      ::openat(file.dir, file.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return openFailed(file.full, errno);
  const bool record = file.made == MadeAtOpen::kRecord;
  const int readErr = readChunks(fd.get(), buffer, size, [record] { return record; });
  utils::Error err;
  if (!file.kernelDir) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
      const int statErr = errno;
      size = 0;
      return utils::PathError("stat", file.full, statErr);
    }
    err = checkStatus(st, file.full);
  }
  if (!err && readErr != 0) err = fileError("read", file.full, readErr);
  if (!err && size > kMaxStatFileSize) err = tooLarge(file.full);
  if (err) size = 0;
  return err;
}

}  // namespace

bool IsKernelDirectory(int dir) {
  struct statfs st;
  if (::fstatfs(dir, &st) != 0) return false;
  return st.f_type == PROC_SUPER_MAGIC || st.f_type == CGROUP2_SUPER_MAGIC;
}

utils::Error ReadStatFile(const StatFilePath& file, std::string& buffer, std::size_t& size) {
  if (file.made != MadeAtOpen::kNo) return readMade(file, buffer, size);
  bool settled = false;
  if (auto err = readSettled(file, buffer, size, settled)) return err;
  if (settled) return {};
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    bool changed = false;
    if (auto err = readOnce(file, buffer, size, changed)) return err;
    if (!changed) return {};
  }
  return utils::Error("read " + file.full + ": file changed while read");
}

}  // namespace corvid::lxc
