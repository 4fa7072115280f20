#pragma once

// What earlier gatherings found of each listed container's init, kept from
// one gathering to the next so that a container whose init still lives is
// neither searched for in its cgroup nor asked of LXC again.
//
// An init is known by its process id and its start time (field 22 of
// /proc/PID/stat, in clock ticks after boot): a stopped container's id is
// gone, an id the kernel gave again has another start time, and a restarted
// container has a new init. So what is remembered holds only while /proc/PID
// opens and its start time is the one remembered; else it is found afresh.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/names.h"
#include "pkg/utils/string_map.h"

namespace corvid::lxc {

// Held by whoever outlives the gatherings (the registry) and handed to each
// gathering's reader. Holds only the containers of the latest listing. Safe
// for concurrent use: gatherings that overlap each take the lock for one
// look-up or one change.
class ProcessMemory {
 public:
  // A process, known by its id and its start time.
  struct Process {
    int pid = 0;
    std::uint64_t startTicks = 0;
  };
  // Where the cgroup of the container's init placed its directory, for a
  // container that no fixed place holds: `placed` below the cgroup root,
  // found by asking the monitor of lxcpath `lxcpath` for `init`.
  struct Placement {
    Process init;
    std::string lxcpath;
    std::string placed;
  };

  // What is remembered of `name`: false when nothing.
  bool PlacementOf(std::string_view name, Placement& out) const;
  bool InitOf(std::string_view name, Process& out) const;

  void RememberPlacement(std::string_view name, Placement placement);
  void RememberInit(std::string_view name, Process init);
  void ForgetPlacement(std::string_view name);
  void ForgetInit(std::string_view name);

  // Drops every container that `listed` does not name: a listing replaced
  // the one before.
  void Keep(const std::vector<ContainerName>& listed);

  // The containers remembered.
  std::size_t Size() const;

  // Whether an init remembered for `name` (by the placement or by the init
  // search) still lives with its start time, read below the open /proc
  // `procRoot` (as for ReadStartTicksOf).
  bool InitLives(std::string_view name, int procRoot, bool procIsKernel,
                 const std::string& procRootPath, std::string& buffer) const;

 private:
  struct Entry {
    bool placed = false;
    Placement placement;
    bool hasInit = false;
    Process init;
  };
  // Drops `it` when nothing is left in it; with mu_ held.
  void dropEmpty(utils::StringMap<Entry>::iterator it);

  mutable std::mutex mu_;
  utils::StringMap<Entry> entries_;
};

// Field 22 of "PID/stat" below the open /proc directory `procRoot` (path
// `procRootPath`; `procIsKernel` as for OpenProcessDir), in one open, read
// and close on procfs: false when the process is gone or the file makes no
// sense.
bool ReadStartTicksOf(int procRoot, bool procIsKernel, const std::string& procRootPath, int pid,
                      std::string& buffer, std::uint64_t& ticks);

}  // namespace corvid::lxc
