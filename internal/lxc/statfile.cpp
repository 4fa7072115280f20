#include "internal/lxc/statfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/utils/file.h"

namespace corvid::lxc {
namespace {

utils::Error tooLarge(const std::string& path) {
  return utils::Error("read " + path + ": file too large (over 1 MiB)");
}

// The system's error for `op` on `path`. A file that is not there, and one
// the kernel refuses to show (pressure files with PSI turned off, on kernels
// that keep them in the directory), are kNotFound: the kernel does not
// provide them, which callers tell apart from a broken file.
utils::Error fileError(std::string_view op, const std::string& path, int errnum) {
  utils::Error err = utils::PathError(op, path, errnum);
  if (errnum != ENOENT && errnum != EOPNOTSUPP) return err;
  return utils::Error(utils::ErrorCode::kNotFound, err.Message());
}

}  // namespace

utils::Error StatStatFile(const StatFilePath& file, struct stat& st) {
  if (::fstatat(file.dir, file.name, &st, 0) != 0) return fileError("stat", file.full, errno);
  return {};
}

utils::Error ReadStatFile(const StatFilePath& file, const struct stat& st, std::string& buffer,
                          std::size_t& size) {
  size = 0;
  if (S_ISDIR(st.st_mode)) return utils::PathError("read", file.full, EISDIR);
  if (!S_ISREG(st.st_mode)) return utils::Error("read " + file.full + ": not a regular file");
  if (static_cast<std::size_t>(st.st_size) > kMaxStatFileSize) return tooLarge(file.full);
  // Non-blocking: should a FIFO take the file's place after the query, the
  // open does not wait for a writer and the read finds nothing.
  const utils::UniqueFd fd(
      ::openat(file.dir, file.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fileError("open", file.full, errno);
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
