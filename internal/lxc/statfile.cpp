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

// Closes the descriptor when the read ends, however it ends.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

utils::Error ReadStatFile(const std::string& path, std::string& buffer, std::size_t& size) {
  size = 0;
  // Non-blocking, so that a FIFO in the file's place cannot hold the open
  // until a writer appears; the regular-file test below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return utils::PathError("open", path, errno);
  const FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return utils::PathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return utils::PathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return utils::Error("read " + path + ": not a regular file");
  // Files of the cgroup file system report no useful size, so the limit also
  // holds while reading.
  if (static_cast<std::size_t>(st.st_size) > kMaxStatFileSize) return tooLarge(path);
  for (;;) {
    if (buffer.size() - size < 4096) buffer.resize(std::max<std::size_t>(8192, buffer.size() * 2));
    const std::size_t room = std::min(buffer.size() - size, kMaxStatFileSize + 1 - size);
    const ssize_t n = ::read(fd, buffer.data() + size, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      size = 0;
      return utils::PathError("read", path, err);
    }
    if (n == 0) return {};
    size += static_cast<std::size_t>(n);
    if (size > kMaxStatFileSize) {
      size = 0;
      return tooLarge(path);
    }
  }
}

}  // namespace corvid::lxc
