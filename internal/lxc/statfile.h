#pragma once

// The status query and whole-file read of one statistics file, with the rules
// that keep a file that cannot be the kernel's from doing harm.

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The largest statistics file read; the kernel's are a few KiB.
inline constexpr std::size_t kMaxStatFileSize = std::size_t{1} << 20;

// A statistics file: `dir` and `name` say where the system finds it (an open
// directory and the path below it, or AT_FDCWD and the full path), `full` is
// the full path that error texts name.
struct StatFilePath {
  int dir;
  const char* name;
  const std::string& full;
};

// The file's status, following symbolic links; fails with the system's error
// ("stat <path>: <reason>"), whose code is kNotFound when the file does not
// exist.
utils::Error StatStatFile(const StatFilePath& file, struct stat& st);

// Reads the whole file, whose status `st` was just queried, into the first
// `size` bytes of `buffer`, which only ever grows (its bytes beyond `size`
// are left over from earlier reads, so no read pays for zero-filling it
// again). Anything but a regular file is refused before it is opened ("not a
// regular file"), and so is a file over kMaxStatFileSize ("file too large"),
// a limit that also holds while reading, since cgroup files report no size.
// The open cannot block, even on a FIFO put in the file's place since the
// query. Other failures are the system's error of the open or read, whose
// code is kNotFound when the file has gone since the query or the kernel
// does not support reading it (EOPNOTSUPP).
utils::Error ReadStatFile(const StatFilePath& file, const struct stat& st, std::string& buffer,
                          std::size_t& size);

}  // namespace corvid::lxc
