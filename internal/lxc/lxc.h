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

// Reads container statistics. Each gathering makes its own reader and hands
// it to every container collector, so that one answer shows one view of the
// host: one listing, and each container's directory found and opened once
// (and closed with the reader). Statistics operations reuse one read buffer,
// so a gathering over many containers does not allocate per file. Not safe
// for concurrent use, except for the reads of listed containers that
// OpenDirectories allows.
class Lxc {
 public:
  // Position in the listed names of "nothing read yet": the next is the first.
  static constexpr std::size_t kNoneRead = static_cast<std::size_t>(-1);
  // The texts, the read buffer and the place in the listing that one
  // thread's reads reuse.
  struct Scratch {
    std::string path;    // the file's full path, for error texts
    std::string name;    // the file's name below its open directory
    std::string buffer;  // the file's bytes
    // The position in the listed names of the container read last.
    std::size_t lastRead = kNoneRead;
  };

  // The product's reader: cgroup root "/sys/fs/cgroup/", listing "lxc-ls --running".
  Lxc();
  // For tests: another cgroup root (cleaned, and a trailing "/" added when
  // missing), another listing program (run with "--running") and its own time
  // limit, which holds when no earlier deadline is given.
  Lxc(std::string cgroupRoot, std::string listCommand,
      std::chrono::milliseconds listTimeout = std::chrono::seconds(30));

  Lxc(Lxc&&) = default;
  Lxc& operator=(Lxc&&) = default;

  // Runs the listing, bounded by `deadline` as well as the reader's own time
  // limit; on success replaces the held names, on failure keeps them and
  // gives the listing's error (callers may ignore it).
  utils::Error UpdateContainerNameAll(utils::Deadline deadline = utils::kNoDeadline);
  // Runs the listing as UpdateContainerNameAll does on the reader's first
  // call, and gives that listing's outcome on every call: every collector of
  // a gathering sees the same names.
  const utils::Error& ListOnce(utils::Deadline deadline);
  // Whether ListOnce ran, how its listing ended and how long it took.
  bool Listed() const { return listed_; }
  const utils::Error& ListingError() const { return listingErr_; }
  utils::Clock::duration ListingTook() const { return listingTook_; }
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
  // Finds and opens the directory of every listed container now. Afterwards
  // GetStat with a Scratch of its own may run on several threads at once for
  // listed names; nothing else may run meanwhile.
  void OpenDirectories();
  template <typename Stat>
  utils::Error GetStat(ContainerName name, Stat& out, Scratch& scratch);
  // Reads the whole file `file` (a plain file name such as "memory.max") of
  // the container's cgroup directory, found as GetStat finds it and read
  // with the same guards. `content` views the bytes until the reader's next
  // read. Fails with ErrContainerNotFound, with the system's error for the
  // file (naming the operation and the full path), whose code is kNotFound
  // when the kernel does not provide the file, or with the guards' errors
  // ("not a regular file", "file too large").
  utils::Error ReadFile(ContainerName name, std::string_view file, std::string_view& content);
  // The same, reading into `scratch` (see OpenDirectories).
  utils::Error ReadFile(ContainerName name, std::string_view file, std::string_view& content,
                        Scratch& scratch);

 private:
  friend struct LxcTestPeer;

  // Runs the listing program and splits its output into `names`.
  utils::Error getContainerNameAll(std::vector<std::string>& names,
                                   utils::Deadline deadline = utils::kNoDeadline);
  // A container's cgroup directory: where it is below the root and, while
  // the reader lives, the directory itself, opened once.
  struct Directory {
    bool resolved = false;
    bool found = false;
    std::string_view prefix;  // one of the places a directory may be
    utils::UniqueFd fd;       // invalid when it could not be kept open
  };

  // Checks `name`, then reads as GetStat does.
  template <typename Stat>
  utils::Error getStat(std::string_view name, Stat& out);
  // The directory of `name`: the listed container's own, found at its first
  // use, or for a name not listed, `scratch` found anew.
  Directory& directoryOf(ContainerName name, Directory& scratch, Scratch& reads);
  // Finds the first of the places a container's cgroup directory may be
  // (root+name, root+"lxc.payload."+name, root+"lxc/"+name) that is a
  // directory, and opens it.
  void findDirectory(ContainerName name, Directory& dir, std::string& path);
  // The cgroup root, opened at the first query; -1 when it does not open.
  int root();
  // Gives a view of the whole file `file` of the directory `dir` of `name`,
  // valid until the next read into `scratch`.
  utils::Error readStatFile(const Directory& dir, ContainerName name, std::string_view file,
                            std::string_view& content, Scratch& scratch);

  std::string cgroupRoot_;
  utils::UniqueFd root_;  // the cgroup root, opened at the first query
  bool rootOpened_ = false;
  std::string listCommand_;
  std::chrono::milliseconds listTimeout_;
  std::vector<std::string> containerNames_;
  CheckedNames checkedNames_;
  std::vector<Directory> directories_;  // of checkedNames_.safe, by position
  bool listed_ = false;
  utils::Error listingErr_;
  utils::Clock::duration listingTook_{};
  Scratch scratch_;  // the calling thread's reads, and the listing's bytes
};

// A reader with the product's fixed root and listing.
Lxc NewLxc();

}  // namespace corvid::lxc
