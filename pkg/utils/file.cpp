/*
 * Loads whole files into memory and turns failed system calls on paths into Error values. Both
 * ReadFile forms run one loop, whose failures PathError words from an errno value passed in by the
 * caller.
 */
#include "pkg/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvid::utils {

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  const std::string reason = SystemReason(errnum);
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return Error(std::move(message));
}

Error ReadFile(const std::string& path, std::string& contents, bool& opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) return PathError("open", path, errno);
  // Cleared only once the open has succeeded: a failed open leaves the old contents, a failed read
  // the bytes got so far.
  contents.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int errnum = errno;
      ::close(fd);
      return PathError("read", path, errnum);
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

Error ReadFile(const std::string& path, std::string& contents) {
  bool opened = false;
  return ReadFile(path, contents, opened);
}

}  // namespace corvid::utils
