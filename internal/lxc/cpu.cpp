/*
 * Parses the text of cpu.stat into a CPUStat and writes such a record out as text. parseKeyed
 * splits lines through parseCPUStatLine and gives values and found flags by key index; only after
 * the required keys are checked does fill copy the values into the record.
 */
#include "internal/lxc/cpu.h"

#include <array>

#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid cpu.stat format");
const utils::Error kErrLineFormat("invalid cpu.stat line format");

using Record = CPUStat;
constexpr statline::Fields kFields(std::array{CORVID_CPU_STAT_FIELDS(CORVID_STAT_KEY)},
                                   std::array{CORVID_CPU_STAT_FIELDS(CORVID_STAT_MEMBER)});
constexpr std::size_t kFieldCount = kFields.kCount;
// Counts from the front of CORVID_CPU_STAT_FIELDS, so the required keys must stay first there; a
// text without system_usec leaves found[2] false and is refused.
constexpr std::size_t kRequired = 3;  // usage_usec, user_usec, system_usec

}  // namespace

utils::Error parseCPUStatLine(std::string_view line, std::string_view& key,
                              std::string_view& value) {
  if (!statline::splitKeyValue(line, key, value)) return kErrLineFormat;
  return {};
}

utils::Error parseCPUStat(std::string_view text, CPUStat& out) {
  out = CPUStat{};
  std::array<double, kFieldCount> values;
  std::array<bool, kFieldCount> found;
  if (auto err = statline::parseKeyed(text, kFields.table, parseCPUStatLine, values, found))
    return err;
  for (std::size_t i = 0; i < kRequired; ++i) {
    if (!found[i]) return kErrFormat;
  }
  statline::fill(out, kFields.members, values);
  return {};
}

void AppendStat(std::string& out, const CPUStat& stat) {
  statline::appendRecord(out, stat, kFields.members);
}

}  // namespace corvid::lxc
