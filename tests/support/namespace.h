#pragma once

// The command prefix that runs a program the way corvid runs on a host, in a
// private mount namespace with a fixture tree bound over /sys/fs/cgroup, so
// that nothing a test or benchmark mounts reaches the machine.

#include <string>
#include <utility>
#include <vector>

namespace corvid::testing_support {

// `unshare -m ... sh -c ...` that first runs `setup` (shell commands, each
// ending in " && "), binds each (source, target) of `binds`, binds
// `cgroupRoot` over /sys/fs/cgroup and then execs the words appended after
// it: the program and its arguments. unshare and sh exec in place, so the
// pid of the started command is the program's own.
inline std::vector<std::string> InCgroupNamespace(
    const std::string& cgroupRoot, const std::vector<std::pair<std::string, std::string>>& binds,
    const std::string& setup = "") {
  std::string script = setup;
  for (const auto& [source, target] : binds) {
    script += "mount --bind '" + source + "' '" + target + "' && ";
  }
  script += "mount --bind \"$0\" /sys/fs/cgroup && exec \"$@\"";
  return {"unshare", "-m", "--propagation", "private", "sh", "-c", std::move(script), cgroupRoot};
}

}  // namespace corvid::testing_support
