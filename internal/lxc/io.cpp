#include "internal/lxc/io.h"

#include <array>

#include "internal/lxc/lxc.h"
#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrLineFormat("invalid io.stat line format");
const utils::Error kErrField("invalid io.stat field");

// The keys summed into the record, in field order. Other keys (cost.* of
// io.cost, use_delay and delay_nsec of io.latency, ...) are skipped.
constexpr std::array<std::string_view, 6> kKeys = {"rbytes", "wbytes", "rios",
                                                   "wios",   "dbytes", "dios"};
constexpr std::array<double IoStat::*, 6> kFields = {
    &IoStat::Rbytes, &IoStat::Wbytes, &IoStat::Rios, &IoStat::Wios, &IoStat::Dbytes, &IoStat::Dios};
constexpr statline::KeyTable<6> kTable(kKeys);

// Adds the pairs of one device line to `sums`. A line without any field is
// skipped.
utils::Error addLine(std::string_view line, std::array<double, 6>& sums) {
  std::size_t pos = 0;
  if (statline::nextField(line, pos).empty()) return {};  // the device, MAJ:MIN
  bool anyPair = false;
  for (std::string_view token = statline::nextField(line, pos); !token.empty();
       token = statline::nextField(line, pos)) {
    anyPair = true;
    std::string_view key, value;
    if (auto err = parseIoFields(token, key, value)) return err;
    const int i = kTable.find(key);
    if (i < 0) continue;
    double v = 0;
    if (auto err = parseFloat64(value, v)) return err;
    sums[i] += v;
  }
  if (!anyPair) return kErrLineFormat;
  return {};
}

}  // namespace

utils::Error parseIoFields(std::string_view token, std::string_view& key, std::string_view& value) {
  const std::size_t eq = token.find('=');
  if (eq == std::string_view::npos || token.find('=', eq + 1) != std::string_view::npos) {
    return kErrField;
  }
  key = token.substr(0, eq);
  value = token.substr(eq + 1);
  return {};
}

utils::Error parseIoStat(std::string_view text, IoStat& out) {
  out = IoStat{};
  std::array<double, 6> sums{};
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (auto err = addLine(statline::nextLine(text, pos), sums)) return err;
  }
  statline::fill(out, kFields, sums);
  return {};
}

void AppendStat(std::string& out, const IoStat& stat) {
  statline::appendRecord(out, stat, kFields);
}

}  // namespace corvid::lxc
