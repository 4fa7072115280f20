#pragma once

// An open /proc/PID directory of one process, and the whole-file read of the
// files the kernel makes at their open (below it, and in cgroup
// directories).

#include <cstddef>
#include <string>

#include "internal/lxc/statfile.h"
#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

// /proc/PID of one process, opened: every read through `fd` sees that
// process, never a later one that got its id, and fails with kNotFound once
// it has exited. `path` ("/proc/1234") names it in error texts; `kernel`
// tells that it is procfs's own (IsKernelDirectory of the /proc it is in).
//
// A process past those held open has no descriptor of its own (`fd` not
// valid): its files are then named by its id below the open /proc `base`
// (path `basePath`), as a reopen of /proc/PID would find them, without the
// open and close of the directory at each use.
struct ProcessDir {
  int pid = 0;
  utils::UniqueFd fd;
  std::string path;
  bool kernel = false;
  int base = -1;
  std::string basePath;
};

// Where file `name` of `process` opens: the directory to open it below, that
// directory's path and the name relative to it ("net/dev", or "1234/net/dev"
// below /proc for a process not held open).
struct ProcessFile {
  int dir;
  const std::string& dirPath;
  std::string name;
};
ProcessFile FileOf(const ProcessDir& process, const char* name);

// Opens `pid`'s directory below the open /proc directory `procRoot`, whose
// path `procRootPath` names ("/proc", or a test's tree) and which
// `procIsKernel` says is procfs. Fails with code kNotFound when there is no
// such process (it exited).
utils::Error OpenProcessDir(int procRoot, bool procIsKernel, const std::string& procRootPath,
                            int pid, ProcessDir& out);

// Reads the file `name`, made by the kernel at its open as `made` says,
// below the open directory `dir` (path `dirPath`; `kernelDir` as in
// StatFilePath), at most kMaxStatFileSize bytes: see ReadStatFile. The first
// `size` bytes of `buffer` hold it; `full` receives its full path. Code
// kNotFound when it is not there or its process exited.
utils::Error ReadMadeFile(int dir, bool kernelDir, const std::string& dirPath, const char* name,
                          MadeAtOpen made, std::string& buffer, std::size_t& size,
                          std::string& full);

}  // namespace corvid::lxc
