#include "internal/lxc/statfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/utils/file.h"

namespace corvid::lxc {
namespace {

utils::Error tooLarge(const std::string& path) {
  return utils::Error("read " + path + ": file too large (over 1 MiB)");
}

// The system's error for `op` on `path`; kNotFound for a file that is not
// there and for one the kernel refuses to show.
utils::Error fileError(std::string_view op, const std::string& path, int err) {
  utils::Error e = utils::PathError(op, path, err);
  if (err != ENOENT && err != EOPNOTSUPP) return e;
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

}  // namespace

utils::Error ReadStatFile(const StatFilePath& file, std::string& buffer, std::size_t& size) {
  size = 0;
  const utils::UniqueFd fd(
      ::openat(file.dir, file.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return openFailed(file.full, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return utils::PathError("stat", file.full, errno);
  if (S_ISDIR(st.st_mode)) return utils::PathError("read", file.full, EISDIR);
  if (!S_ISREG(st.st_mode)) return utils::Error("read " + file.full + ": not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxStatFileSize) return tooLarge(file.full);
  for (;;) {
    if (buffer.size() - size < 4096) buffer.resize(std::max<std::size_t>(8192, buffer.size() * 2));
    const std::size_t room = std::min(buffer.size() - size, kMaxStatFileSize + 1 - size);
    const ssize_t n = ::read(fd.get(), buffer.data() + size, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size = 0;
      return fileError("read", file.full, err);
    }
    if (n == 0) return {};
    size += static_cast<std::size_t>(n);
    if (size > kMaxStatFileSize) {
      size = 0;
      return tooLarge(file.full);
    }
  }
}

}  // namespace corvid::lxc
