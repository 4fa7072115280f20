#include "internal/lxc/cgroup.h"

#include <array>

#include "internal/lxc/lxc.h"
#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid cgroup.stat format");
const utils::Error kErrLineFormat("invalid cgroup.stat line format");

// Both keys are required. Newer kernels write nr_subsys_* and
// nr_dying_subsys_* lines around them, which are skipped.
constexpr std::array<std::string_view, 2> kKeys = {"nr_descendants", "nr_dying_descendants"};
constexpr std::array<double CgroupStat::*, 2> kFields = {&CgroupStat::NrDescendants,
                                                         &CgroupStat::NrDyingDescendants};
constexpr statline::KeyTable<2> kTable(kKeys);

}  // namespace

utils::Error parseCgroupStatLine(std::string_view line, std::string_view& key,
                                 std::string_view& value) {
  if (!statline::splitKeyValue(line, key, value)) return kErrLineFormat;
  return {};
}

utils::Error parseCgroupStat(std::string_view text, CgroupStat& out) {
  out = CgroupStat{};
  std::array<double, 2> values;
  std::array<bool, 2> found;
  if (auto err = statline::parseKeyed(text, kTable, parseCgroupStatLine, values, found)) {
    return err;
  }
  if (!found[0] || !found[1]) return kErrFormat;
  statline::fill(out, kFields, values);
  return {};
}

void AppendStat(std::string& out, const CgroupStat& stat) {
  statline::appendRecord(out, stat, kFields);
}

}  // namespace corvid::lxc
