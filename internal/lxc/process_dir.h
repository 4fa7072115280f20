#pragma once

// An open /proc/PID directory of one process, and the whole-file read of the
// files below it.

#include <cstddef>
#include <string>

#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

// /proc/PID of one process, opened: every read through `fd` sees that
// process, never a later one that got its id, and fails with kNotFound once
// it has exited. `path` ("/proc/1234") names it in error texts.
struct ProcessDir {
  int pid = 0;
  utils::UniqueFd fd;
  std::string path;
};

// Opens `pid`'s directory below the open /proc directory `procRoot`, whose
// path `procRootPath` names ("/proc", or a test's tree). Fails with code
// kNotFound when there is no such process (it exited).
utils::Error OpenProcessDir(int procRoot, const std::string& procRootPath, int pid,
                            ProcessDir& out);

// Reads the file `name` below the open directory `dir` (path `dirPath`) as a
// listing (see ReadStatFile): until a read gives 0 bytes, at most
// kMaxStatFileSize. The first `size` bytes of `buffer` hold it; `full`
// receives its full path. Code kNotFound when it is not there or its
// process exited.
utils::Error ReadListingFile(int dir, const std::string& dirPath, const char* name,
                             std::string& buffer, std::size_t& size, std::string& full);

}  // namespace corvid::lxc
