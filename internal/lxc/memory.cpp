/*
 * Turns memory.stat text into a MemoryStat through two tables built from one field list: the keys
 * steer the parse into an array of doubles, and the members say where fill puts each value and in
 * which order AppendStat prints them.
 */
#include "internal/lxc/memory.h"

#include <array>

#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid memory.stat format");
const utils::Error kErrLineFormat("invalid memory.stat line format");

using Record = MemoryStat;
// Both arrays expand the same list, so a key and its member share one index; values relies on that
// order.
constexpr statline::Fields kFields(std::array{CORVID_MEMORY_STAT_FIELDS(CORVID_STAT_KEY)},
                                   std::array{CORVID_MEMORY_STAT_FIELDS(CORVID_STAT_MEMBER)});
constexpr std::size_t kFieldCount = kFields.kCount;

}  // namespace

utils::Error parseMemoryStatLine(std::string_view line, std::string_view& key,
                                 std::string_view& value) {
  if (!statline::splitKeyValue(line, key, value)) return kErrLineFormat;
  return {};
}

utils::Error parseMemoryStat(std::string_view text, MemoryStat& out) {
  out = MemoryStat{};
  if (utils::TrimSpace(text).empty()) return kErrFormat;
  std::array<double, kFieldCount> values;
  std::array<bool, kFieldCount> found;
  if (auto err = statline::parseKeyed(text, kFields.table, parseMemoryStatLine, values, found)) {
    return err;
  }
  // Reached only once the whole text has parsed, so an error midway never leaves a partly filled
  // record.
  statline::fill(out, kFields.members, values);
  return {};
}

void AppendStat(std::string& out, const MemoryStat& stat) {
  statline::appendRecord(out, stat, kFields.members);
}

}  // namespace corvid::lxc
