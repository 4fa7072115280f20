#pragma once

// Where each listed container's cgroup directory is below the cgroup root:
// found once per gathering, at a fixed place or by the cgroup of the
// container's init, and for the first few containers kept open.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/lxc/container_listing.h"
#include "internal/lxc/lxc_library.h"
#include "internal/lxc/names.h"
#include "internal/lxc/process_memory.h"
#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

// The cgroup root, opened once so that each query walks only the part of a
// path below it.
class CgroupRoot {
 public:
  // `path` is cleaned, and a trailing "/" added when missing.
  explicit CgroupRoot(const std::string& path);
  // The root, cleaned, with its trailing "/".
  const std::string& Path() const { return path_; }
  // The root, opened at the first call; -1 when it does not open (full
  // paths then give the system's own error for each query).
  int Fd();
  // The root's device when it is a cgroup2 mount, else 0; known after Fd.
  dev_t GeneratedDev() const { return generatedDev_; }

 private:
  std::string path_;
  utils::UniqueFd fd_;
  bool opened_ = false;
  dev_t generatedDev_ = 0;
};

// A container's cgroup directory as the finder found it.
struct CgroupDirectory {
  bool found = false;
  // The directory itself while the gathering keeps it open, else -1: its
  // files are then opened by their path below the root.
  int fd = -1;
  // The path below the root: `placed` when the init's cgroup told it, else
  // `prefix` followed by `name` ("lxc.payload." and "web").
  std::string_view prefix;
  std::string_view name;
  std::string_view placed;
  // Appends the path below the root ("lxc.payload.web") to `out`.
  std::string& AppendBelow(std::string& out) const;
  std::string Below() const {
    std::string below;
    return AppendBelow(below);
  }
};

// Finds the listed containers' cgroup directories, each at its first use,
// and keeps the first kHeldDirectories of them open, so that their files
// come from the directory found even if another takes its place; the others'
// files are opened by their path below the root, so that the descriptors a
// gathering holds do not grow with the host. Not safe for concurrent use.
class Finder {
 public:
  // The most container directories one finder keeps open.
  static constexpr int kHeldDirectories = 32;

  explicit Finder(const std::string& cgroupRoot) : root_(cgroupRoot) {}
  // For tests: where the processes' files are, instead of "/proc".
  void SetProcRoot(std::string procRoot) { procRoot_ = std::move(procRoot); }
  const std::string& ProcRoot() const { return procRoot_; }
  // Where a container placed by its init's cgroup in an earlier gathering is
  // remembered (null: nowhere, every such container is asked for).
  void SetMemory(std::shared_ptr<ProcessMemory> memory) { memory_ = std::move(memory); }
  ProcessMemory* Memory() const { return memory_.get(); }
  const std::shared_ptr<ProcessMemory>& SharedMemory() const { return memory_; }
  // The start time (in clock ticks after boot) that this gathering read of
  // process `pid` while it placed a container by its init: false when it
  // read none.
  bool StartRead(int pid, std::uint64_t& ticks) const;
  CgroupRoot& Root() { return root_; }
  const CgroupRoot& Root() const { return root_; }

  // What asking for a container's init found; rare, so kept apart.
  struct ByInit {
    std::string placed;  // the directory below the root, from the init's cgroup
    int initPid = 0;
    utils::Error cause;  // why it did not place the container
  };
  // A container's directory, found or not, and how.
  struct Entry {
    bool resolved = false;
    bool found = false;
    bool ambiguous = false;        // lxc.payload.<name> had a -N sibling
    std::string_view prefix;       // one of the places a directory may be
    std::unique_ptr<ByInit> init;  // set when LXC was asked
    utils::UniqueFd fd;            // invalid when not kept open
  };

  // Forgets every directory found: `listing` listed anew.
  void Reset(const ContainerListing& listing);
  // The entry of `name`, found now if not yet: the listed container's own
  // (at `position` among the listing's safe names), or for a name not listed
  // (ContainerListing::kNotListed), `unlisted` found anew, without asking LXC.
  Entry& Find(ContainerName name, std::size_t position, const ContainerListing& listing,
              Entry& unlisted);
  // Where `entry`, of the container `name`, is.
  static CgroupDirectory Where(const Entry& entry, ContainerName name);
  // Find and Where in one: the directory of `name` at `position`. A name not
  // listed is found anew and given by its path only (fd -1).
  CgroupDirectory Directory(ContainerName name, std::size_t position,
                            const ContainerListing& listing);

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
  // How `entry` was placed; `listed` when it is a listed container's own.
  static Placement PlacementOf(const Entry& entry, bool listed);

 private:
  friend struct LxcTestPeer;

  // The init process ids of one lxcpath's running containers, asked once.
  struct InitPids {
    bool asked = false;
    utils::Error err;
    std::unordered_map<std::string, int> pids;
  };
  // The names with a "lxc.payload.<name>-N" directory below the root, read
  // once per listing at the first need.
  struct Retries {
    bool read = false;
    std::vector<std::string> names;  // sorted
  };

  // Finds the first of the places a container's cgroup directory may be
  // (root+name, root+"lxc.payload."+name, root+"lxc/"+name) that is a
  // directory, and opens it. When none is, or "lxc.payload."+name has a
  // sibling "lxc.payload."+name+"-N" (LXC found the first name taken and
  // retried), asks LXC for the container's init and places it by the
  // init's cgroup (placeByInit). `path` is the lxcpath that listed it, or
  // for a name not listed, kNotListed: no ask then.
  void find(ContainerName name, Entry& entry, std::size_t path, const ContainerListing& listing);
  // The fixed places of find alone: true when one holds the container.
  bool findFixed(ContainerName name, Entry& entry, bool listed);
  // What the monitor of `name`, of lxcpath `path`, says of its init. The
  // first container of an lxcpath that needs the ask asks for every listed
  // container of that lxcpath not yet found that no fixed place holds, a few
  // at once, and places them.
  LibraryAsks::InitAnswer monitorAnswer(ContainerName name, std::size_t path,
                                        const ContainerListing& listing);
  // Opens the directory `below` the root as the container's; false when it
  // is not a directory. A `listed` container's is kept open only while the
  // finder holds fewer than kHeldDirectories; past that, a status query
  // tells that it is a directory, and its files are opened by path.
  bool openBelowRoot(const char* below, Entry& entry, bool listed);
  // Whether a "lxc.payload."+name+"-N" directory is below the root.
  bool retried(ContainerName name);
  void placeByInit(ContainerName name, Entry& entry, std::size_t path,
                   const ContainerListing& listing);
  // Places the container as an earlier gathering placed it by its init,
  // when that init still lives with the start time remembered and its
  // directory is still a directory; else forgets it and gives false.
  bool recall(ContainerName name, Entry& entry, std::size_t path, const ContainerListing& listing);
  // The lxcpath `path` by its name, asked once per gathering.
  const std::string& lxcPathName(std::size_t path, const ContainerListing& listing);
  // The open /proc (or the test's tree), opened at the first call; -1 when
  // it does not open.
  int procFd();
  // The start time of process `pid`, read at most once per gathering:
  // false when it is gone or its stat makes no sense.
  bool startOf(int pid, std::uint64_t& ticks);
  // The init pids of lxcpath `path`, asked at the first call.
  const InitPids& initPids(std::size_t path, const ContainerListing& listing);

  CgroupRoot root_;
  std::string procRoot_ = "/proc";
  std::vector<Entry> entries_;      // of the listing's safe names, by position
  int held_ = 0;                    // those of entries_ kept open
  std::vector<InitPids> initPids_;  // by lxcpath (one when there are none)
  // The monitors' answers of one lxcpath, asked once per listing.
  struct MonitorAnswers {
    bool asked = false;
    std::unordered_map<std::string, LibraryAsks::InitAnswer> answers;
  };
  std::vector<MonitorAnswers> monitors_;  // by lxcpath
  Retries retries_;
  std::string below_;  // the candidate directory's name
  std::shared_ptr<ProcessMemory> memory_;
  // The start times read in this gathering, by process id.
  std::unordered_map<int, std::uint64_t> started_;
  std::vector<std::string> lxcpathNames_;  // by lxcpath, "" until asked
  bool procOpened_ = false;
  utils::UniqueFd procFd_;
  bool procIsKernel_ = false;
  std::string statBuffer_;
};

}  // namespace corvid::lxc
