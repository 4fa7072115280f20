#pragma once

// The containers an lxcpath defines and what their configuration files say
// about starting them: each container is a directory of the lxcpath that
// holds a regular file named "config" ("/var/lib/lxc/web/config").

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"
#include "pkg/utils/file.h"

namespace corvid::lxc {

// Whether the text of a container's config sets "lxc.start.auto = 1". The
// lines are LXC's: blanks before a key and around "=" do not count, a line
// whose first non-blank character is "#" is a comment, a value may stand in
// matching quotes, and of several lxc.start.auto lines the last one wins. An
// empty value clears it (0). "lxc.include" is not followed: what an included
// file sets is not seen. Fails, `startAuto` then false, with "line N:
// invalid lxc.start.auto value "V"" for a value LXC would refuse (anything
// but 0 or 1 in decimal digits), as LXC then starts nothing of that config.
utils::Error parseStartAuto(std::string_view config, bool& startAuto);

// What the status query of a container's config (the one that found it
// defined) told of the file: which file it is, its size, and when it last
// changed.
struct ConfigStat {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtim {};
  struct timespec ctim {};
};
ConfigStat ConfigStatOf(const struct stat& st);

// Whether `a` and `b` tell of one file as it was: the same device, inode,
// size, modification and change time.
bool SameConfigStat(const ConfigStat& a, const ConfigStat& b);

// How long before a status query a file's change time must lie for what a
// read after it gave to stand for the file while that query's answer holds.
// A file changes under the time stamp of its last change for as long as the
// file system's clock has not moved on (up to a second where it keeps
// seconds, a tick of the kernel's coarse clock elsewhere): a write just
// after the read could leave all the query's fields as they were.
inline constexpr time_t kSettledSeconds = 2;

// Whether the change time `st.ctim` lies at least kSettledSeconds before
// `moment` (the wall clock, CLOCK_REALTIME, read before the query).
bool SettledBefore(const ConfigStat& st, const struct timespec& moment);

// The containers of one lxcpath: its directory, kept open for the reads of
// their configs, their names, sorted, and what each one's config query gave
// (configs[i] for names[i]).
struct DefinedContainers {
  std::string lxcpath;
  utils::UniqueFd dir;
  std::vector<std::string> names;
  std::vector<ConfigStat> configs;
};

// Lists the containers that `lxcpath` defines into `out`: the entries that
// are directories (or links to one) holding a regular file "config" (the
// query follows links).
// Entries whose config is not there, or not a regular file, are no
// container. Fails with code kNotFound ("lxcpath /x: no such file or
// directory") when the lxcpath does not exist, which holds no container;
// with the system's error naming the lxcpath when it exists but cannot be
// opened, read, or an entry's config cannot be queried for another reason
// than its absence (`out.names` then empty).
utils::Error ListDefinedContainers(const std::string& lxcpath, DefinedContainers& out);

// Reads the config of container `name` of the listed lxcpath (at most
// kMaxStatFileSize bytes, with the statistics files' guards) into `buffer`
// and tells whether it sets lxc.start.auto = 1 (parseStartAuto). Fails with
// the read's error naming the file's path, or the parse's error prefixed
// with it.
utils::Error ReadStartAuto(const DefinedContainers& lxcpath, std::string_view name,
                           std::string& buffer, bool& startAuto);

}  // namespace corvid::lxc
