/*
 * Parses the text of cgroup.stat into a CgroupStat and writes such a record out as text. One macro
 * list yields both the key table and the member table in the same order, so the index found for a
 * key also selects its field.
 */
#include "internal/lxc/cgroup.h"

#include <array>

#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid cgroup.stat format");
const utils::Error kErrLineFormat("invalid cgroup.stat line format");

using Record = CgroupStat;
constexpr statline::Fields kFields(std::array{CORVID_CGROUP_STAT_FIELDS(CORVID_STAT_KEY)},
                                   std::array{CORVID_CGROUP_STAT_FIELDS(CORVID_STAT_MEMBER)});
constexpr std::size_t kFieldCount = kFields.kCount;

}  // namespace

utils::Error parseCgroupStatLine(std::string_view line, std::string_view& key,
                                 std::string_view& value) {
  if (!statline::splitKeyValue(line, key, value)) return kErrLineFormat;
  return {};
}

utils::Error parseCgroupStat(std::string_view text, CgroupStat& out) {
  out = CgroupStat{};
  std::array<double, kFieldCount> values;
  std::array<bool, kFieldCount> found;
  if (auto err = statline::parseKeyed(text, kFields.table, parseCgroupStatLine, values, found)) {
    return err;
  }
  // Indexes follow the macro list: 0 is nr_descendants, 1 is nr_dying_descendants. The check comes
  // before fill, so a failure leaves `out` zeroed.
  if (!found[0] || !found[1]) return kErrFormat;
  statline::fill(out, kFields.members, values);
  return {};
}

void AppendStat(std::string& out, const CgroupStat& stat) {
  statline::appendRecord(out, stat, kFields.members);
}

}  // namespace corvid::lxc
