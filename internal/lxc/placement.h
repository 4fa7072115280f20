#pragma once

// Where LXC put a container's payload cgroup, read from the container's init
// process: its process id as lxc-ls tells it, and the cgroup v2 path that
// /proc/PID/cgroup shows for it, cut back to the directory LXC made for the
// payload.

#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The start of the cgroup directory LXC 4 and later make for a container's
// payload: "lxc.payload.<name>", or "lxc.payload.<name>-N" when that name
// was taken.
inline constexpr std::string_view kPayloadPrefix = "lxc.payload.";

// The arguments that make lxc-ls print each running container's init
// process id, one "NAME PID" row per container under a header row.
inline constexpr std::string_view kInitPidFormat = "NAME,PID";

// Reads the output of `lxc-ls -f -F NAME,PID --running`: a header row, then
// one row per running container, its name and its init's process id. A row
// whose second field is not a positive number (a container without init, "-")
// is left out. Fails when rows come without the header row; an output with
// no row at all (no container runs) gives no pids.
utils::Error ParseInitPids(std::string_view output, std::unordered_map<std::string, int>& pids);

// The unified hierarchy's path ("0::/lxc.payload.web/init.scope" gives
// "/lxc.payload.web/init.scope") in the content of a /proc/PID/cgroup file.
// Fails when the file has no "0::" line.
utils::Error UnifiedCgroupPath(std::string_view procCgroup, std::string& path);

// Cuts `initPath`, the cgroup of container `name`'s init below the root
// ("/corvid-test/lxc.payload.web/init.scope"), back to the container's own
// directory, given without leading "/" ("corvid-test/lxc.payload.web"):
//   1. the first component "lxc.payload.<name>" or "lxc.payload.<name>-N"
//      (LXC's payload, also below lxc.cgroup.dir or a delegated user slice);
//   2. else the first component named after the container (lxc.cgroup.dir.
//      container = <name> or lxc/<name>, Proxmox's form; its inner "ns" and
//      what lies below are cut off);
//   3. else the path itself, less a last "init.scope" (where systemd moves
//      itself inside the container) and then a last "ns" (the inner
//      directory LXC's lxc.cgroup.dir.container.inner usually names).
// Refused: an empty path or the root itself, a path with "." or ".." or an
// empty component, one through a "lxc.monitor." directory (the monitor is
// not the container), and in rule 3 one through another name's payload.
utils::Error CutPayloadPath(std::string_view initPath, std::string_view name, std::string& dir);

}  // namespace corvid::lxc
