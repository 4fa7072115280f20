#pragma once

// Small file-system queries and the error texts of failed file operations.

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/utils/error.h"

namespace corvid::utils {

// Owns one file descriptor and closes it when dropped; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// True when the status of `path` can be queried (it need not be readable).
bool FileExists(const std::string& path);

// The error of a failed system call on a path, such as
// "open /etc/x.yaml: no such file or directory".
Error PathError(std::string_view op, std::string_view path, int errnum);

// Reads the whole file at `path` into `contents`. Failures are PathErrors
// of the "open" or "read" step; `opened` tells which step failed.
Error ReadFile(const std::string& path, std::string& contents, bool& opened);
Error ReadFile(const std::string& path, std::string& contents);

// How far ReadRegularFile came.
enum class ReadStep {
  kOpen,        // the file could not be opened (missing, no permission)
  kNotRegular,  // it is a FIFO, socket, device or directory: not opened
  kTooLarge,    // it holds more than the limit
  kRead,        // a read failed
  kDone,        // the whole file is in `contents`
};

// Reads the file at `path` into `contents`, refusing anything but a regular
// file of at most `limit` bytes: a FIFO, socket or device gives
// "open /dev/zero: not a regular file (character device)", a larger file
// "read /x.yaml: larger than 1 MiB". The file is opened non-blocking, so a
// FIFO put there after the check cannot hold the caller; no more than `limit`
// bytes are ever read, whatever the file claims or grows to.
Error ReadRegularFile(const std::string& path, std::size_t limit, std::string& contents,
                      ReadStep& step);

}  // namespace corvid::utils
