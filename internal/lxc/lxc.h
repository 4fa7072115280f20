#pragma once

// The statistics reader: lists the running LXC containers with lxc-ls and
// reads their cgroup v2 statistics files below /sys/fs/cgroup/.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
// cgroup directory (or whose name cannot name one). Its code is
// kContainerGone, which Is(kNotFound) as well.
extern const utils::Error ErrContainerNotFound;

// Reads container statistics. Each gathering makes its own reader and hands
// it to every container collector, so that one answer shows one view of the
// host: one listing, and each container's directory found once. The
// directories of the first kHeldDirectories containers found are kept open
// (and closed with the reader), so their files come from the directory
// found even if another takes its place; the others' files are opened by
// their path below the root, so that the descriptors a reader holds do not
// grow with the host. Statistics operations reuse one read buffer, so a
// gathering over many containers does not allocate per file. Not safe for
// concurrent use, except for the reads of listed containers that
// OpenDirectories allows.
class Lxc {
 public:
  // The most container directories one reader keeps open.
  static constexpr int kHeldDirectories = 32;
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

  // The lxcpaths to list, in order: "-P PATH --running" each, their names
  // merged. Empty (the default) lists LXC's default lxcpath with "--running"
  // alone.
  void SetLxcPaths(std::vector<std::string> paths);
  // For tests: where the processes' files are, instead of "/proc".
  void SetProcRoot(std::string procRoot);

  // Where a container's cgroup directory was found, or why not.
  struct Placement {
    bool found = false;
    // Below the cgroup root: the directory read ("lxc.payload.web").
    std::string_view prefix;  // a fixed place: prefix + name
    std::string_view placed;  // else from the init's cgroup: this path
    int initPid = 0;          // the init asked for, 0 when none was
    bool ambiguous = false;   // lxc.payload.<name> had a -N sibling
    // Why the init could not place it; code kNotFound when LXC named no
    // init for it (the container stopped since the listing, say).
    const utils::Error* cause = nullptr;
  };
  // Finds the listed container `name`'s directory if not yet, and tells
  // where it is.
  Placement Place(ContainerName name);
  // The cgroup root, cleaned, with its trailing "/".
  const std::string& CgroupRoot() const { return cgroupRoot_; }

  // Where the readers of a listed container's processes start: its cgroup
  // directory (`cgroupFd` when the reader keeps it open, else -1, and its
  // full path) and the lxcpath that listed it (empty for LXC's default);
  // the lxcpaths listed (empty: LXC's default alone) and where the
  // processes' files are.
  struct ProcessSource {
    bool found = false;
    int cgroupFd = -1;
    std::string cgroupPath;
    std::string_view lxcpath;
  };
  ProcessSource SourceOf(ContainerName name);
  const std::vector<std::string>& LxcPaths() const { return lxcPaths_; }
  const std::string& ProcRoot() const { return procRoot_; }

  // A name that a later lxcpath listed again: collected from the first.
  struct Repeat {
    std::string name;
    std::string first, again;  // the two lxcpaths
  };
  const std::vector<Repeat>& RepeatedNames() const { return repeats_; }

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
  // Finds the directory of every listed container now, asking LXC where
  // needed, and opens those the reader keeps (kHeldDirectories). Afterwards GetStat with a Scratch
  // of its own may run on several threads at once for listed names; nothing else may run meanwhile.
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

  // Runs the listing program and splits its output into `names`. With
  // lxcpaths, `got` tells whether any of them listed (the others' failure is
  // still the error); without, whether the listing succeeded.
  utils::Error getContainerNameAll(std::vector<std::string>& names, utils::Deadline deadline,
                                   bool& got);
  // What asking for a container's init found; rare, so kept apart.
  struct ByInit {
    std::string placed;  // the directory below the root, from the init's cgroup
    int initPid = 0;
    utils::Error cause;  // why it did not place the container
  };
  // A container's cgroup directory: where it is below the root and, for
  // the first kHeldDirectories found, the directory itself, opened once
  // while the reader lives.
  struct Directory {
    bool resolved = false;
    bool found = false;
    bool ambiguous = false;
    std::string_view prefix;       // one of the places a directory may be
    std::unique_ptr<ByInit> init;  // set when LXC was asked
    utils::UniqueFd fd;            // invalid when not kept open
  };
  // The init process ids of one lxcpath's running containers, asked once.
  struct InitPids {
    bool asked = false;
    utils::Error err;
    std::unordered_map<std::string, int> pids;
  };

  // Checks `name`, then reads as GetStat does.
  template <typename Stat>
  utils::Error getStat(std::string_view name, Stat& out);
  // The directory of `name`: the listed container's own, found at its first
  // use, or for a name not listed, `scratch` found anew.
  // `reads` keeps the place of the last read container in the listing.
  Directory& directoryOf(ContainerName name, Directory& scratch, Scratch& reads);
  // Finds the first of the places a container's cgroup directory may be
  // (root+name, root+"lxc.payload."+name, root+"lxc/"+name) that is a
  // directory, and opens it. When none is, or "lxc.payload."+name has a
  // sibling "lxc.payload."+name+"-N" (LXC found the first name taken and
  // retried), asks LXC for the container's init and places it by the
  // init's cgroup (placeByInit). `path` is the lxcpath that listed it, or
  // for a name not listed, kNotListed: no ask then.
  void findDirectory(ContainerName name, Directory& dir, std::size_t path);
  // Opens the directory `below` the root as the container's; false when it
  // is not a directory. A `listed` container's is kept open only while the
  // reader holds fewer than kHeldDirectories; past that, a status query
  // tells that it is a directory, and its files are opened by path.
  bool openBelowRoot(const char* below, Directory& dir, bool listed);
  // Whether a "lxc.payload."+name+"-N" directory is below the root; the root
  // is read once per listing, at the first call.
  bool retried(ContainerName name);
  void placeByInit(ContainerName name, Directory& dir, std::size_t path);
  // The init pids of lxcpath `path`, asked at the first call.
  const InitPids& initPids(std::size_t path);
  // The cgroup root, opened at the first query; -1 when it does not open.
  int root();
  // Gives a view of the whole file `file` of the directory `dir` of `name`,
  // valid until the next read into `scratch`.
  utils::Error readStatFile(const Directory& dir, ContainerName name, std::string_view file,
                            std::string_view& content, Scratch& scratch);

  std::string cgroupRoot_;
  utils::UniqueFd root_;  // the cgroup root, opened at the first query
  bool rootOpened_ = false;
  dev_t generatedDev_ = 0;  // the root's device when it is a cgroup2 mount
  std::string listCommand_;
  std::chrono::milliseconds listTimeout_;
  std::vector<std::string> containerNames_;
  CheckedNames checkedNames_;
  std::vector<Directory> directories_;  // of checkedNames_.safe, by position
  int heldDirectories_ = 0;             // those of directories_ kept open
  std::vector<std::string> lxcPaths_;
  std::string procRoot_ = "/proc";
  std::unordered_map<std::string, std::size_t> listedBy_;  // name: its lxcpath
  std::vector<Repeat> repeats_;
  std::vector<InitPids> initPids_;                 // by lxcpath (one when there are none)
  utils::Deadline deadline_ = utils::kNoDeadline;  // of the last listing
  bool retriesRead_ = false;
  std::vector<std::string> retries_;  // names with a "lxc.payload.<name>-N", sorted
  bool listed_ = false;
  utils::Error listingErr_;
  utils::Clock::duration listingTook_{};
  // The calling thread's reads, and the texts and bytes of finding the
  // directories and of the listings.
  Scratch scratch_;
};

// A reader with the product's fixed root and listing.
Lxc NewLxc();

}  // namespace corvid::lxc
