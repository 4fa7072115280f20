#pragma once

// cgroup.events of a cgroup v2 directory: "populated 1\nfrozen 0\n". The
// "frozen" key came with the freezer of cgroup v2 (Linux 5.2).

#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The keys of cgroup.events that corvid reads; a key the file lacks keeps
// its Has... false and its value 0.
struct CgroupEvents {
  bool HasPopulated = false;
  double Populated = 0;
  bool HasFrozen = false;
  double Frozen = 0;
};

// Fills `out` from a cgroup.events text. Lines under other keys and blank
// lines are skipped; the first line of a key counts. A line under one of the
// two keys must be exactly the key and a number converted as the statistics
// values are: else it fails with "invalid cgroup.events line format" or the
// conversion's error, and `out` is cleared.
utils::Error parseCgroupEvents(std::string_view text, CgroupEvents& out);

}  // namespace corvid::lxc
