#pragma once

// A running container's init process, found from its cgroup directory
// without starting a process or entering a namespace: a process listed in
// cgroup.procs of the directory, or where systemd (init.scope) or LXC's
// inner directory (Proxmox's "ns") holds it, below it, that is PID 1 of its
// own PID namespace.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/process_dir.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The directories below a container's cgroup directory searched for its
// init, in order: the directory itself, then the places where the directory
// holds no process of its own.
inline constexpr std::string_view kInitPlaces[] = {"", "init.scope/", "ns/", "ns/init.scope/"};

// At most this many listed processes are asked whether they are the init;
// the init is among the first in practice (it joined the cgroup first).
inline constexpr std::size_t kMaxInitCandidates = 64;

// The process ids of a cgroup.procs text, in file order: white-space
// separated positive decimal numbers. Fails with "invalid cgroup.procs
// entry "X"", `out` then empty. Reuses the room of `out`.
utils::Error parseCgroupProcs(std::string_view text, std::vector<int>& out);

// The NSpid line of a /proc/PID/status text: the process's id in each PID
// namespace from the one of the /proc mount down to its own. `last` is the
// id in its own namespace, `depth` how many ids the line holds. Fails with
// "no NSpid line" (a kernel before 4.1) or "invalid NSpid line".
utils::Error parseNSpid(std::string_view status, int& last, int& depth);

// What the search found.
enum class InitOutcome {
  kFound,     // `process` is the init, its /proc/PID open
  kNotFound,  // no listed process is an init; `why` says what was seen
  kGone,      // the cgroup was removed, or every listed process exited
              // during the search: the container stopped
};
struct InitProcess {
  InitOutcome outcome = InitOutcome::kNotFound;
  ProcessDir process;
  std::string why;
};

// Where to search: the container's open cgroup directory and the open /proc
// (or a test's tree standing for it), with the paths that texts name.
// `cgroupIsKernel` and `procIsKernel` say that they are cgroup2's and
// procfs's own (IsKernelDirectory), which spares a status query per file.
struct InitSearch {
  int cgroupDir;
  const std::string& cgroupPath;
  int procRoot;
  const std::string& procRootPath;
  bool cgroupIsKernel = false;
  bool procIsKernel = false;
};

// Searches kInitPlaces in order, each listed process in file order, for the
// first whose NSpid has two ids or more and ends in 1: PID 1 of a namespace
// below /proc's (one id alone would be /proc's own init). A place that does
// not exist is skipped; the directory's own cgroup.procs missing means the
// cgroup was removed (kGone). Every read goes through `buffer`.
InitProcess FindInit(const InitSearch& where, std::string& buffer);

}  // namespace corvid::lxc
