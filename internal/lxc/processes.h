#pragma once

// What one gathering knows of the listed containers' processes: each
// running container's init, found once from its cgroup for every family
// that needs it, the boot time and corvid's own network namespace, each
// read once.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/init_process.h"
#include "internal/lxc/lxc.h"
#include "internal/lxc/net_namespace.h"
#include "pkg/utils/error.h"
#include "pkg/utils/file.h"
#include "pkg/utils/string_map.h"

namespace corvid::lxc {

// The processes of the containers that the gathering's reader listed. Made
// beside the gathering's reader and dropped with it; not safe for
// concurrent use.
class ContainerProcesses {
 public:
  // The inits of at most this many containers keep their /proc/PID open;
  // the others' files are named by their id below /proc at each use, so
  // that the descriptors held do not grow with the host.
  static constexpr std::size_t kHeldProcesses = 32;

  explicit ContainerProcesses(Lxc& reader) : reader_(reader) {}
  ContainerProcesses(const ContainerProcesses&) = delete;
  ContainerProcesses& operator=(const ContainerProcesses&) = delete;

  // The init of listed container `name`, searched at the first call for it
  // (FindInit). When found, `process` is its /proc/PID, open. A container
  // whose cgroup directory was not found is kGone.
  struct Init {
    InitOutcome outcome = InitOutcome::kNotFound;
    const ProcessDir* process = nullptr;
    std::string_view why;
    // True for the call that searched: the one whose caller logs why an
    // init was not found, so that the families of one gathering log it once.
    bool first = false;
  };
  //
  // An init that the reader's memory (Lxc::Memory) holds from an earlier
  // gathering is not searched for again while /proc/PID opens and its
  // start time is the one remembered; that check reads the init's stat,
  // whose start time StartTicks then gives, so no family reads it again.
  Init InitOf(ContainerName name);

  // The start time of the init of `name` (field 22 of /proc/PID/stat, in
  // clock ticks after boot), read once per gathering when the init was
  // found or checked. Code kNotFound when the init exited before it was
  // read; else the read's or the parse's error. Only for a container whose
  // InitOf found its init.
  const utils::Error& StartTicks(ContainerName name, std::uint64_t& ticks);

  // btime of /proc/stat, read at the first call.
  const utils::Error& BootTime(std::uint64_t& btime);
  // corvid's own network namespace (/proc/self/ns/net), read at the first call.
  const utils::Error& OwnNetNamespace(NamespaceId& out);

  // The lxcpath that listed container `name` ("/var/lib/lxc" for LXC's default).
  std::string LxcPathOf(ContainerName name);
  // The lxcpaths the reader lists, LXC's default when it lists none.
  std::vector<std::string> LxcPaths() const;

  // memory.stat's inactive_file of each container as the memory family read
  // it in this gathering, so that the working set needs no second read of
  // the file. MemoryStatRead tells that the memory family ran (before the
  // limits group, in registration order); InactiveFile is null for a
  // container whose memory.stat it could not read.
  void NoteInactiveFile(ContainerName name, double bytes) {
    inactiveFile_.insert_or_assign(std::string(name.view()), bytes);
  }
  void NoteMemoryStatRead() { memoryStatRead_ = true; }
  bool MemoryStatRead() const { return memoryStatRead_; }
  const double* InactiveFile(std::string_view name) const {
    const auto it = inactiveFile_.find(name);
    return it == inactiveFile_.end() ? nullptr : &it->second;
  }

  // A buffer for the reads of the gathering's thread.
  std::string& Buffer() { return buffer_; }

 private:
  struct Found {
    InitProcess init;
    std::uint64_t startTicks = 0;
    utils::Error startErr;
  };
  // Takes the init that the memory holds for `name` when it still lives
  // with the start time remembered: true, and `f` found.
  bool recall(ContainerName name, Found& f);
  // Searches the init of `name` in its cgroup, and reads its start time.
  void search(ContainerName name, Found& f);
  // The open /proc (or the test's tree), opened at the first call; -1 when
  // it does not open.
  int procRoot();

  Lxc& reader_;
  bool procOpened_ = false;
  utils::UniqueFd procRoot_;
  std::string procRootPath_;
  bool procIsKernel_ = false;
  utils::StringMap<Found> inits_;
  std::size_t held_ = 0;
  std::optional<utils::Error> bootErr_;
  std::uint64_t btime_ = 0;
  std::optional<utils::Error> netErr_;
  NamespaceId ownNet_;
  std::string buffer_;
  bool memoryStatRead_ = false;
  utils::StringMap<double> inactiveFile_;
};

// LXC's default lxcpath.
inline constexpr std::string_view kDefaultLxcPath = "/var/lib/lxc";

}  // namespace corvid::lxc
