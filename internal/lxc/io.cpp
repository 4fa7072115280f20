#include "internal/lxc/io.h"

#include <array>

#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrLineFormat("invalid io.stat line format");
const utils::Error kErrField("invalid io.stat field");

using Record = IoStat;
constexpr statline::Fields kFields(std::array{CORVID_IO_STAT_FIELDS(CORVID_STAT_KEY)},
                                   std::array{CORVID_IO_STAT_FIELDS(CORVID_STAT_MEMBER)});
constexpr std::size_t kFieldCount = kFields.kCount;

// Adds the key=value pairs of `fields` to `sums`; `anyPair` is set when there
// was at least one.
utils::Error addPairs(std::string_view fields, std::array<double, kFieldCount>& sums,
                      bool& anyPair) {
  std::size_t pos = 0;
  for (std::string_view token = statline::nextField(fields, pos); !token.empty();
       token = statline::nextField(fields, pos)) {
    anyPair = true;
    std::string_view key, value;
    if (auto err = parseIoFields(token, key, value)) return err;
    const int i = kFields.table.find(key);
    if (i < 0) continue;
    double v = 0;
    if (auto err = parseFloat64(value, v)) return err;
    sums[i] += v;
  }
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
  std::array<double, kFieldCount> sums{};
  // A device line is MAJ:MIN and its pairs. A line that starts with a pair
  // carries more pairs of the device above it; a device must have one pair.
  bool inDevice = false;
  bool anyPair = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::string_view line = statline::nextLine(text, pos);
    std::size_t fieldPos = 0;
    const std::string_view first = statline::nextField(line, fieldPos);
    if (first.empty()) continue;
    if (first.find('=') != std::string_view::npos) {
      if (!inDevice) return kErrLineFormat;
      if (auto err = addPairs(line, sums, anyPair)) return err;
      continue;
    }
    if (inDevice && !anyPair) return kErrLineFormat;
    inDevice = true;
    anyPair = false;
    if (auto err = addPairs(line.substr(fieldPos), sums, anyPair)) return err;
  }
  if (inDevice && !anyPair) return kErrLineFormat;
  statline::fill(out, kFields.members, sums);
  return {};
}

void AppendStat(std::string& out, const IoStat& stat) {
  statline::appendRecord(out, stat, kFields.members);
}

}  // namespace corvid::lxc
