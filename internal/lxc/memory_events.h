#pragma once

// memory.events of a cgroup v2 directory: one "key count" line per event
// (low, high, max, oom, oom_kill, oom_group_kill, ... as the kernel adds
// them), counted over the cgroup and its descendants.

#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// One line of memory.events. The key views the text that was parsed.
struct MemoryEvent {
  std::string_view Key;
  double Count = 0;
};

// Fills `out` with the events of a memory.events text, sorted by key, each
// key once (the first line of a key counts). The lines are the trimmed text
// split at line feeds; blank lines are skipped. Every other line must hold
// exactly two fields, a key of ASCII letters, digits, "_" and "." and a
// count converted as the statistics values are. Fails with "invalid
// memory.events format" for a text without lines, with "invalid
// memory.events line format" for any other line, or with the conversion's
// error; `out` is then empty. Reuses the room of `out`.
utils::Error parseMemoryEvents(std::string_view text, std::vector<MemoryEvent>& out);

}  // namespace corvid::lxc
