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
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// Given, unchanged, by every statistics operation whose container has no
// cgroup directory (or whose name cannot name one).
extern const utils::Error ErrContainerNotFound;

// Reads container statistics. Not safe for concurrent use: each collection
// makes its own reader. Statistics operations reuse one read buffer, so a
// collection over many containers does not allocate per file.
class Lxc {
 public:
  // The product's reader: cgroup root "/sys/fs/cgroup/", listing "lxc-ls --running".
  Lxc();
  // For tests: another cgroup root (a trailing "/" is added when missing),
  // another listing program (run with "--running") and its own time limit,
  // which holds when no earlier deadline is given.
  Lxc(std::string cgroupRoot, std::string listCommand,
      std::chrono::milliseconds listTimeout = std::chrono::seconds(30));

  // Runs the listing, bounded by `deadline` as well as the reader's own time
  // limit; on success replaces the held names, on failure keeps them and
  // gives the listing's error (callers may ignore it).
  utils::Error UpdateContainerNameAll(utils::Deadline deadline = utils::kNoDeadline);
  // The names of the last successful listing, in printed order.
  const std::vector<std::string>& GetContainerNameAll() const { return containerNames_; }

  // Each fills `out` from the container's statistics file. On failure `out`
  // is the all-zero record and the error is ErrContainerNotFound, the system's
  // error for the file (naming the operation and the full path) or the
  // parser's error.
  utils::Error GetCPUStat(std::string_view name, CPUStat& out);
  utils::Error GetMemoryStat(std::string_view name, MemoryStat& out);
  utils::Error GetIoStat(std::string_view name, IoStat& out);
  utils::Error GetCgroupStat(std::string_view name, CgroupStat& out);

 private:
  friend struct LxcTestPeer;

  // Runs the listing program and splits its output into `names`.
  utils::Error getContainerNameAll(std::vector<std::string>& names,
                                   utils::Deadline deadline = utils::kNoDeadline);
  // True when `name` is safe and one of the places a container's cgroup
  // directory may be (root+name, root+"lxc.payload."+name, root+"lxc/"+name)
  // is a directory; the first such place is where its files are read.
  bool containerExists(std::string_view name);

  utils::Error getCPUStatFilePath(std::string_view name, std::string& path) const;
  utils::Error getMemoryStatFilePath(std::string_view name, std::string& path) const;
  utils::Error getIoStatFilePath(std::string_view name, std::string& path) const;
  utils::Error getCgroupStatFilePath(std::string_view name, std::string& path) const;
  // Each gives a view of the whole file, valid until the next read.
  utils::Error readCPUStatFile(std::string_view name, std::string_view& content);
  utils::Error readMemoryStatFile(std::string_view name, std::string_view& content);
  utils::Error readIoStatFile(std::string_view name, std::string_view& content);
  utils::Error readCgroupStatFile(std::string_view name, std::string_view& content);

  utils::Error getStatFilePath(std::string_view name, std::string_view file,
                               std::string& path) const;
  utils::Error readStatFile(std::string_view name, std::string_view file,
                            std::string_view& content);

  std::string cgroupRoot_;
  std::string listCommand_;
  std::chrono::milliseconds listTimeout_;
  std::vector<std::string> containerNames_;
  std::string foundName_;         // the container containerExists last found
  std::string_view foundPrefix_;  // and where: one of the directory prefixes
  std::string path_;              // reused path text
  std::string buffer_;            // reused file and listing bytes
};

// A reader with the product's fixed root and listing.
Lxc NewLxc();

// Converts the whole text to the nearest double: optional sign, decimal with
// optional fraction and exponent, hexadecimal with a required p exponent, or
// inf, infinity, nan in any case. Integers up to 2^64-1 convert without error.
// Fails with `parse float "TEXT": invalid syntax` or `...: value out of range`.
utils::Error parseFloat64(std::string_view text, double& out);

// Splits listing output on runs of white space into names, in order.
std::vector<std::string> splitContainerNames(std::string_view output);

// False for names that must not become a path below the cgroup root: "", ".",
// "..", names with "/" or a NUL byte, names that are not valid UTF-8, and
// names with a control character (an escape sequence would reach the log raw).
bool IsSafeContainerName(std::string_view name);

}  // namespace corvid::lxc
