#pragma once

// The statistics reader: lists the running LXC containers with lxc-ls and
// reads their cgroup v2 statistics files below /sys/fs/cgroup/.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lxc/blockdev.h"
#include "internal/lxc/cgroup.h"
#include "internal/lxc/container_listing.h"
#include "internal/lxc/cpu.h"
#include "internal/lxc/file_reader.h"
#include "internal/lxc/finder.h"
#include "internal/lxc/io.h"
#include "internal/lxc/memory.h"
#include "internal/lxc/names.h"
#include "internal/lxc/statfile.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// Given, unchanged, by every statistics operation whose container has no
// cgroup directory (or whose name cannot name one). Its code is
// kContainerGone, which Is(kNotFound) as well.
extern const utils::Error ErrContainerNotFound;

// Reads container statistics: the gathering's view of the host, composed of
// the listing (ContainerListing), the finder of each listed container's
// cgroup directory (Finder) and the file reads (ReadContainerFile). Each
// gathering makes its own reader and hands it to every container collector,
// so that one answer shows one view of the host: one listing, and each
// container's directory found once. The directories of the first
// kHeldDirectories containers found are kept open (and closed with the
// reader); the others' files are opened by their path below the root.
// Statistics operations reuse one read buffer, so a gathering over many
// containers does not allocate per file. Not safe for concurrent use, except
// for the reads of listed containers that OpenDirectories allows.
class Lxc {
 public:
  // The most container directories one reader keeps open.
  static constexpr int kHeldDirectories = Finder::kHeldDirectories;
  // Position in the listed names of "nothing read yet": the next is the first.
  static constexpr std::size_t kNoneRead = ReadScratch::kNoneRead;
  // The texts, the read buffer and the place in the listing that one
  // thread's reads reuse.
  using Scratch = ReadScratch;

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
  void SetLxcPaths(std::vector<std::string> paths) { listing_.SetLxcPaths(std::move(paths)); }
  // Lists through liblxc instead of lxc-ls (ContainerListing::SetLibrary).
  void SetLibraryListing(bool library) { listing_.SetLibrary(library); }
  // For tests: where the processes' files are, instead of "/proc".
  void SetProcRoot(std::string procRoot);
  // What earlier gatherings found of the containers' inits, kept by whoever
  // outlives this reader (ProcessMemory): the finder and the process
  // readers trust it while each init lives, and each listing that replaces
  // the names drops the containers it no longer gives. Without one (the
  // default) every gathering finds everything afresh.
  void SetMemory(std::shared_ptr<ProcessMemory> memory);
  ProcessMemory* Memory() const { return finder_.Memory(); }
  // The start time of process `pid` as this gathering read it while placing
  // a container (Finder::StartRead).
  bool StartRead(int pid, std::uint64_t& ticks) const { return finder_.StartRead(pid, ticks); }
  // For tests: where the block devices are, instead of "/sys/dev/block".
  void SetBlockRoot(std::string blockRoot) {
    blockDevices_ = std::make_unique<BlockDevices>(std::move(blockRoot));
  }
  // The block devices that the containers' io.stat and io.max name, each
  // read from sysfs once per reader; safe to use from several threads.
  BlockDevices& Devices() { return *blockDevices_; }

  // Where a container's cgroup directory was found, or why not.
  using Placement = Finder::Placement;
  // Finds the listed container `name`'s directory if not yet, and tells
  // where it is.
  Placement Place(ContainerName name);
  // The listed container `name`'s cgroup directory, found if not yet: its
  // descriptor while the reader keeps it open (else -1) and its path below
  // the root. A name not listed is found anew, and given by path only.
  // Several threads may ask with a Scratch of their own after
  // OpenDirectories, for listed names.
  CgroupDirectory Directory(ContainerName name) { return Directory(name, scratch_); }
  CgroupDirectory Directory(ContainerName name, Scratch& scratch);
  // The cgroup root, cleaned, with its trailing "/".
  const std::string& CgroupRoot() const { return finder_.Root().Path(); }

  // Where the readers of a listed container's processes start: its cgroup
  // directory (`cgroupFd` when the reader keeps it open, else -1, and its
  // full path) and the lxcpath that listed it (empty for LXC's default);
  // the lxcpaths listed (empty: LXC's default alone) and where the
  // processes' files are.
  struct ProcessSource {
    bool found = false;
    int cgroupFd = -1;
    std::string cgroupPath;
    std::string lxcpath;
    // The cgroup root is a cgroup2 mount: every directory below it is the
    // kernel's, learnt once from the root rather than per directory.
    bool kernel = false;
  };
  ProcessSource SourceOf(ContainerName name);
  const std::vector<std::string>& LxcPaths() const { return listing_.LxcPaths(); }
  const std::string& ProcRoot() const { return finder_.ProcRoot(); }

  // A name that a later lxcpath listed again: collected from the first.
  using Repeat = ContainerListing::Repeat;
  const std::vector<Repeat>& RepeatedNames() const { return listing_.Repeats(); }

  // Runs the listing, bounded by `deadline` as well as the reader's own time
  // limit; on success replaces the held names, on failure keeps them and
  // gives the listing's error (callers may ignore it).
  utils::Error UpdateContainerNameAll(utils::Deadline deadline = utils::kNoDeadline);
  // Runs the listing as UpdateContainerNameAll does on the reader's first
  // call, and gives that listing's outcome on every call: every collector of
  // a gathering sees the same names.
  const utils::Error& ListOnce(utils::Deadline deadline);
  // Whether ListOnce ran, how its listing ended and how long it took.
  bool Listed() const { return listing_.Listed(); }
  const utils::Error& ListingError() const { return listing_.Failure(); }
  utils::Clock::duration ListingTook() const { return listing_.Took(); }
  // The names of the last successful listing, in printed order.
  const std::vector<std::string>& GetContainerNameAll() const { return listing_.Names(); }
  // The same names, each checked once when listed (views into GetContainerNameAll).
  const CheckedNames& GetCheckedNames() const { return listing_.Checked(); }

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
  // How many of `containers` listed names the calling thread reads itself
  // (ReadsHere); when that is not all of them, the directories are opened
  // (OpenDirectories) so that a second thread can read the rest.
  std::size_t SplitReads(std::size_t containers);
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

  // Checks `name`, then reads as GetStat does.
  template <typename Stat>
  utils::Error getStat(std::string_view name, Stat& out);
  // The finder's entry of `name`: the listed container's own, or for a name
  // not listed, `unlisted` found anew. `reads` keeps the place of the last
  // read container in the listing.
  Finder::Entry& entryOf(ContainerName name, Finder::Entry& unlisted, Scratch& reads);

  // After a listing replaced the names: a new view of the host.
  void listed();

  ContainerListing listing_;
  Finder finder_;
  std::unique_ptr<BlockDevices> blockDevices_ = std::make_unique<BlockDevices>();
  // The calling thread's reads.
  Scratch scratch_;
};

// A reader with the product's fixed root and listing.
Lxc NewLxc();

}  // namespace corvid::lxc
