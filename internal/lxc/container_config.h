#pragma once

// The containers an lxcpath defines and what their configuration files say
// about starting them: each container is a directory of the lxcpath that
// holds a regular file named "config" ("/var/lib/lxc/web/config").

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

// The containers of one lxcpath: its directory, kept open for the reads of
// their configs, and their names, sorted.
struct DefinedContainers {
  std::string lxcpath;
  utils::UniqueFd dir;
  std::vector<std::string> names;
};

// Lists the containers that `lxcpath` defines into `out`: the entries that
// are directories (or links to one) holding a regular file "config".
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
