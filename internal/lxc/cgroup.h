#pragma once

// cgroup.stat of a cgroup v2 directory.

#include <string>
#include <string_view>

#include "internal/lxc/stat_format.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The cgroup.stat keys a CgroupStat holds, as X(key, field, type), in field
// order: the kernel's key, the record's field and the `type` label of its
// sample. Both are required. Newer kernels write nr_subsys_* and
// nr_dying_subsys_* lines around them, which are skipped.
#define CORVID_CGROUP_STAT_FIELDS(X)                   \
  X("nr_descendants", NrDescendants, "nr_descendants") \
  X("nr_dying_descendants", NrDyingDescendants, "nr_dying_descendants")

// The descendant counts of one container's cgroup.
struct CgroupStat {
#define CORVID_FIELD(key, field, type) double field = 0;
  CORVID_CGROUP_STAT_FIELDS(CORVID_FIELD)
#undef CORVID_FIELD
};

// Fills `out` from the text of a cgroup.stat file. Both keys must be present;
// other lines (nr_subsys_* of newer kernels) are skipped unread. On failure `out` is
// all zero.
utils::Error parseCgroupStat(std::string_view text, CgroupStat& out);

// Splits one cgroup.stat line into its key and value text; fails with
// "invalid cgroup.stat line format" unless the line holds exactly two fields.
utils::Error parseCgroupStatLine(std::string_view line, std::string_view& key,
                                 std::string_view& value);

// Appends the record as "{v1 v2}".
void AppendStat(std::string& out, const CgroupStat& stat);

}  // namespace corvid::lxc

template <>
struct fmt::formatter<corvid::lxc::CgroupStat>
    : corvid::lxc::StatFormatter<corvid::lxc::CgroupStat> {};
