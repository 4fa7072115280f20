/*
 * Reads whole files into a string and reports failures as error values whose text names the
 * operation, the path and the reason. ReadFile takes whatever the path opens to, with no size
 * limit. ReadRegularFile refuses other kinds of file and contents above a limit, and its `step`
 * tells the caller which stage ended the call.
 */
#include "pkg/utils/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvid::utils {

// Follows symbolic links, so a dangling link gives false, as does any other failure of stat; a
// directory gives true.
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

// `opened` lets the caller tell a failed open, which leaves `contents` as it was, from a failed
// read, which leaves the bytes read so far.
Error ReadFile(const std::string& path, std::string& contents, bool& opened) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (fd < 0) return PathError("open", path, errno);
  contents.clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's reason is kept first.
      const int errnum = errno;
      ::close(fd);
      return PathError("read", path, errnum);
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

namespace {

// What a file is, for the refusal of anything but a regular file.
const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

Error notRegular(std::string_view path, mode_t mode) {
  std::string message = "open ";
  message += path;
  message += ": not a regular file (";
  message += fileKind(mode);
  message += ')';
  return Error(std::move(message));
}

Error tooLarge(std::string_view path, std::size_t limit) {
  std::string message = "read ";
  message += path;
  message += ": larger than ";
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Only whole multiples are given in MiB: 2097152 becomes "2 MiB", 1572864 stays "1572864 bytes".
  if (limit >= kMiB && limit % kMiB == 0) {
    message += std::to_string(limit / kMiB) + " MiB";
  } else {
    message += std::to_string(limit) + " bytes";
  }
  return Error(std::move(message));
}

}  // namespace

// On every failure `contents` is left empty, never cut short.
Error ReadRegularFile(const std::string& path, std::size_t limit, std::string& contents,
                      ReadStep& step) {
  contents.clear();
  // Checked before opening as well: opening a device can have effects of
  // its own (a tape rewinds, a terminal becomes the controlling one).
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    step = ReadStep::kNotRegular;
    return notRegular(path, info.st_mode);
  }
  // From here `step` is set ahead of each check, so an early return already carries the right
  // stage.
  step = ReadStep::kOpen;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return PathError("open", path, errno);
  // The path may have been replaced between the check and the open.
  if (::fstat(fd.get(), &info) != 0) {
    step = ReadStep::kRead;
    return PathError("read", path, errno);
  }
  step = ReadStep::kNotRegular;
  if (!S_ISREG(info.st_mode)) return notRegular(path, info.st_mode);
  step = ReadStep::kTooLarge;
  if (static_cast<std::uint64_t>(info.st_size) > limit) return tooLarge(path, limit);
  // A file may grow while it is read: one byte past the limit tells.
  contents.reserve(static_cast<std::size_t>(info.st_size) + 1);
  char buffer[8192];
  while (contents.size() <= limit) {
    // With a limit of 10000 the reads ask for 8192 and then at most 1809 bytes; reaching 10001
    // ends the loop and means too large, while exactly 10000 is accepted.
    const std::size_t want = std::min(sizeof buffer, limit + 1 - contents.size());
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      step = ReadStep::kRead;
      const int errnum = errno;
      contents.clear();
      return PathError("read", path, errnum);
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  if (contents.size() > limit) {
    step = ReadStep::kTooLarge;
    contents.clear();
    return tooLarge(path, limit);
  }
  step = ReadStep::kDone;
  return {};
}

Error ReadFile(const std::string& path, std::string& contents) {
  bool opened = false;
  return ReadFile(path, contents, opened);
}

}  // namespace corvid::utils
