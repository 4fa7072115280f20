#pragma once

// The statistics reader: lists the running LXC containers with lxc-ls and
// reads their cgroup v2 statistics files below /sys/fs/cgroup/.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/cgroup.h"
#include "internal/lxc/cpu.h"
#include "internal/lxc/io.h"
#include "internal/lxc/memory.h"
#include "internal/lxc/names.h"
#include "internal/lxc/statfile.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

// Given, unchanged, by every statistics operation whose container has no
// cgroup directory (or whose name cannot name one). Its code is kNotFound.
extern const utils::Error ErrContainerNotFound;

// Reads container statistics. Not safe for concurrent use: each collection
// makes its own reader. Statistics operations reuse one read buffer, so a
// collection over many containers does not allocate per file.
class Lxc {
 public:
  // The product's reader: cgroup root "/sys/fs/cgroup/", listing "lxc-ls --running".
  Lxc();
  // For tests: another cgroup root (cleaned, and a trailing "/" added when
  // missing), another listing program (run with "--running") and its own time
  // limit, which holds when no earlier deadline is given.
  Lxc(std::string cgroupRoot, std::string listCommand,
      std::chrono::milliseconds listTimeout = std::chrono::seconds(30));

  // Runs the listing, bounded by `deadline` as well as the reader's own time
  // limit; on success replaces the held names, on failure keeps them and
  // gives the listing's error (callers may ignore it).
  utils::Error UpdateContainerNameAll(utils::Deadline deadline = utils::kNoDeadline);
  // The names of the last successful listing, in printed order.
  const std::vector<std::string>& GetContainerNameAll() const { return containerNames_; }
  // The same names, each checked once when listed (views into GetContainerNameAll).
  const CheckedNames& GetCheckedNames() const { return checkedNames_; }

  // Each fills `out` from the container's statistics file. On failure `out`
  // is the all-zero record and the error is ErrContainerNotFound, the system's
  // error for the file (naming the operation and the full path) or the
  // parser's error.
  utils::Error GetCPUStat(std::string_view name, CPUStat& out);
  utils::Error GetMemoryStat(std::string_view name, MemoryStat& out);
  utils::Error GetIoStat(std::string_view name, IoStat& out);
  utils::Error GetCgroupStat(std::string_view name, CgroupStat& out);
  // The same for a name already checked, for any of the four records.
  template <typename Stat>
  utils::Error GetStat(ContainerName name, Stat& out);

  // Reads the whole file `file` (a plain file name such as "memory.max") of
  // the container's cgroup directory, found as GetStat finds it and read
  // with the same guards. `content` views the bytes until the reader's next
  // read. Fails with ErrContainerNotFound, with the system's error for the
  // file (naming the operation and the full path), whose code is kNotFound
  // when the kernel does not provide the file, or with the guards' errors
  // ("not a regular file", "file too large").
  utils::Error ReadFile(ContainerName name, std::string_view file, std::string_view& content);

 private:
  friend struct LxcTestPeer;

  // Runs the listing program and splits its output into `names`.
  utils::Error getContainerNameAll(std::vector<std::string>& names,
                                   utils::Deadline deadline = utils::kNoDeadline);
  // Checks `name`, then reads as GetStat does.
  template <typename Stat>
  utils::Error getStat(std::string_view name, Stat& out);
  // True when one of the places a container's cgroup directory may be
  // (root+name, root+"lxc.payload."+name, root+"lxc/"+name) is a directory;
  // `prefix` tells the first such place, where its files are read.
  bool findDirectory(ContainerName name, std::string_view& prefix);
  // Where the system finds `path`, a path below the cgroup root.
  StatFilePath at(const std::string& path);
  // Sets `path` to the statistics file `file` of the directory at `prefix`
  // and `st` to its status, and fails with the system's error when it cannot
  // be queried.
  utils::Error statFilePath(std::string_view prefix, ContainerName name, std::string_view file,
                            std::string& path, struct stat& st);
  // Gives a view of the whole file, valid until the next read.
  utils::Error readStatFile(std::string_view prefix, ContainerName name, std::string_view file,
                            std::string_view& content);

  std::string cgroupRoot_;
  utils::UniqueFd root_;  // the cgroup root, opened at the first query
  bool rootOpened_ = false;
  std::string listCommand_;
  std::chrono::milliseconds listTimeout_;
  std::vector<std::string> containerNames_;
  CheckedNames checkedNames_;
  std::string path_;    // reused path text
  std::string buffer_;  // reused file and listing bytes
};

// A reader with the product's fixed root and listing.
Lxc NewLxc();

}  // namespace corvid::lxc
