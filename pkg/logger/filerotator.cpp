#include "pkg/logger/filerotator.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::logger {
namespace {

constexpr std::string_view kSymlinkRefused =
    "is a symbolic link, which the log is never written through";

using utils::PathError;

// "rename <old> <new>: <reason>"
utils::Error RenameError(std::string_view from, std::string_view to, int err) {
  std::string msg = "rename ";
  msg.append(from).append(" ").append(to).append(": ").append(utils::SystemReason(err));
  return utils::Error(std::move(msg));
}

FileRotator::TimePoint ModTime(const struct stat& st) {
  using namespace std::chrono;
  return FileRotator::TimePoint(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

// Creates `dir` and every missing parent with permission 0755; errors are
// ignored, the first write reports an unusable directory.
void MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) return;
  for (std::size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    ::mkdir(dir.substr(0, pos).c_str(), 0755);
  }
  ::mkdir(dir.c_str(), 0755);
}

// Append mode in every case: each write lands at the file's end as it is
// then, even after someone else has truncated it. Never through a symbolic
// link: corvid runs as root, and a link put where the log goes would make it
// append to whatever file the link names.
constexpr int kOpenFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW;

// The error of opening `path`: ELOOP from O_NOFOLLOW is a symbolic link there.
utils::Error OpenError(const std::string& path, int err) {
  if (err == ELOOP) return utils::Error("open " + path + ": " + std::string(kSymlinkRefused));
  return PathError("open", path, err);
}

int OpenRetry(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a log file to create it, making its directory again when that has
// been removed since the start.
int OpenCreating(const std::string& path, int flags, mode_t mode) {
  int fd = OpenRetry(path.c_str(), flags, mode);
  if (fd >= 0 || errno != ENOENT) return fd;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return fd;
  MakeDirs(path.substr(0, slash));
  fd = OpenRetry(path.c_str(), flags, mode);
  return fd;
}

// Deletes a file, or an empty directory.
utils::Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  return PathError("remove", path, errno == ENOTDIR ? unlinkErr : errno);
}

}  // namespace

FileRotator::FileRotator(std::string path, std::uint64_t maxSize, std::chrono::nanoseconds maxAge)
    : basePath_(std::move(path)), maxSize_(maxSize), maxAge_(maxAge) {
  const auto slash = basePath_.rfind('/');
  if (slash == std::string::npos) return;  // the current directory
  MakeDirs(slash == 0 ? std::string("/") : basePath_.substr(0, slash));
}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::uint64_t maxSize,
                                            std::chrono::nanoseconds maxAge) {
  return std::make_unique<FileRotator>(std::move(path), maxSize, maxAge);
}

utils::Error FileRotator::Write(std::string_view line) {
  stranded_.clear();  // what an earlier call lost was its caller's to take
  if (utils::Error err = setupCurrent()) return gone(std::move(err));
  if (utils::Error err = checkName(false)) return err;
  if (shouldRotate()) {
    if (utils::Error err = rotate()) return err;
  }
  return writeCurrent(line);
}

std::string FileRotator::TakeStranded() { return std::exchange(stranded_, {}); }

utils::Error FileRotator::CheckPath() const {
  struct stat st;
  if (::lstat(basePath_.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  return utils::Error("log_path " + basePath_ + " " + std::string(kSymlinkRefused));
}

utils::Error FileRotator::writeCurrent(std::string_view line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(current_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("write", basePath_, errno);
    if (n == 0) return PathError("write", basePath_, EIO);
    done += static_cast<std::size_t>(n);
  }
  size_ += static_cast<std::int64_t>(done);
  unchecked_ += static_cast<std::int64_t>(done);
  return {};
}

utils::Error FileRotator::Sync() {
  if (current_ < 0) return {};
  return checkName(true);
}

utils::Error FileRotator::checkName(bool now) {
  const auto at = checkClock_ ? checkClock_() : std::chrono::steady_clock::now();
  if (!now && at - nameCheckedAt_ < kNameCheckEvery) return {};
  nameCheckedAt_ = at;
  if (!strand()) return {};
  // Its directory (or the file alone) was removed. Write the lines back to
  // the log file made again, its directory too where that can be done.
  (void)Close();
  gone_ = true;
  if (utils::Error err = setupCurrent()) return gone(std::move(err));
  if (utils::Error err = writeCurrent(stranded_)) return err;
  stranded_.clear();
  return {};
}

bool FileRotator::strand() {
  struct stat st;
  if (unchecked_ == 0 || ::fstat(current_, &st) != 0 || st.st_nlink != 0) {
    unchecked_ = 0;
    return false;
  }
  // The file has no name left, and the lines written since the last check
  // went where no one will read them: take them back from the file, which
  // is still open.
  stranded_ = readTail(st.st_size);
  return true;
}

std::string FileRotator::readTail(std::int64_t fileSize) const {
  // The log file is open for writing only; the process's own link to it
  // opens it for reading, removed or not.
  const std::string self = "/proc/self/fd/" + std::to_string(current_);
  const int fd = OpenRetry(self.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return {};
  const std::int64_t from = std::max<std::int64_t>(0, fileSize - unchecked_);
  std::string text(static_cast<std::size_t>(fileSize - from), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done,
                              static_cast<off_t>(from) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return text;
}

void FileRotator::opened() {
  gone_ = false;
  unchecked_ = 0;
  nameCheckedAt_ = checkClock_ ? checkClock_() : std::chrono::steady_clock::now();
}

utils::Error FileRotator::gone(utils::Error err) const {
  if (!gone_) return err;
  return utils::Error(utils::ErrorCode::kNotFound, err.Message());
}

utils::Error FileRotator::Close() {
  if (current_ < 0) return {};
  const int fd = current_;
  current_ = -1;  // the descriptor is released even when close reports an error
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", basePath_, errno);
  return {};
}

utils::Error FileRotator::setupCurrent() {
  if (current_ >= 0) return {};
  // Not followed: a symbolic link here is refused by the open below.
  struct stat st;
  if (::lstat(basePath_.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", basePath_, errno);
    const int fd = OpenCreating(basePath_, kOpenFlags, 0666);
    if (fd < 0) return OpenError(basePath_, errno);
    current_ = fd;
    opened();
    size_ = 0;
    startTime_ = now();
    return {};
  }
  const int fd = OpenRetry(basePath_.c_str(), kOpenFlags, 0666);
  if (fd < 0) return OpenError(basePath_, errno);
  // The size and age of the file opened, whatever the path named before.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return PathError("stat", basePath_, err);
  }
  current_ = fd;
  opened();
  size_ = st.st_size;
  startTime_ = ModTime(st);
  return {};
}

bool FileRotator::shouldRotate() {
  if (static_cast<std::uint64_t>(size_) > maxSize_) {
    // The count is only as good as the file: take the size from the file in
    // case it was truncated from outside since it was opened.
    struct stat st;
    if (::fstat(current_, &st) == 0) size_ = st.st_size;
    if (static_cast<std::uint64_t>(size_) > maxSize_) return true;
  }
  return now() - startTime_ > maxAge_;
}

utils::Error FileRotator::rotate() {
  // Once closed, a removed file could not give back what it took unchecked.
  (void)strand();
  if (utils::Error err = Close()) return err;
  for (int i = keepFiles_ - 1; i >= 1; --i) {
    const std::string copy = getLogPath(i);
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) continue;
    if (i == keepFiles_ - 1) {
      if (utils::Error err = Remove(copy)) return err;
      continue;
    }
    const std::string next = getLogPath(i + 1);
    if (::rename(copy.c_str(), next.c_str()) != 0) return RenameError(copy, next, errno);
  }
  const std::string first = getLogPath(1);
  if (::rename(basePath_.c_str(), first.c_str()) != 0) {
    const int err = errno;
    // The file was removed, with its directory or alone (and something else
    // may stand where the directory was).
    if (err == ENOENT || err == ENOTDIR) gone_ = true;
    return gone(RenameError(basePath_, first, err));
  }
  const int fd = OpenCreating(basePath_, kOpenFlags | O_TRUNC, 0666);
  if (fd < 0) return OpenError(basePath_, errno);
  current_ = fd;
  opened();
  size_ = 0;
  startTime_ = now();
  // Lines taken back from the file just closed, removed before the
  // rotation, begin the new one.
  if (stranded_.empty()) return {};
  if (utils::Error err = writeCurrent(stranded_)) return err;
  stranded_.clear();
  return {};
}

std::string FileRotator::getLogPath(int i) const {
  std::string path;
  path.reserve(basePath_.size() + 4);
  path.append(basePath_).append(".").append(std::to_string(i));
  return path;
}

FileRotator::TimePoint FileRotator::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

}  // namespace corvid::logger
