/*
 * Reads io.stat text into counters, per device or summed, and prints such a record. parseIoDevices
 * does the scanning: it takes lines apart into tokens, checks pairs with parseIoFields and gathers
 * values by field index until the next device or the end of the text. parseIoStat runs it and
 * folds the devices together with Add. The field list macro produces the keys, the members and the
 * additions alike, so one index means the same counter throughout.
 */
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

bool isNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool isIoDevice(std::string_view token) {
  if (token == "(unknown)") return true;
  // Splits at the first colon, so a second one lands in the right half and fails isNumber: "8:0:1"
  // is no device.
  const std::size_t colon = token.find(':');
  return colon != std::string_view::npos && isNumber(token.substr(0, colon)) &&
         isNumber(token.substr(colon + 1));
}

utils::Error parseIoDevices(std::string_view text, std::vector<IoDevice>& out) {
  out.clear();
  std::array<double, kFieldCount> sums{};
  // Moves the counters gathered so far into the current device.
  auto close = [&] {
    if (out.empty()) return;
    statline::fill(out.back().stat, kFields.members, sums);
    sums = {};
  };
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::string_view line = statline::nextLine(text, pos);
    std::size_t fieldPos = 0;
    bool first = true;
    for (std::string_view token = statline::nextField(line, fieldPos); !token.empty();
         token = statline::nextField(line, fieldPos), first = false) {
      const bool pair = token.find('=') != std::string_view::npos;
      // For "253:10 253:5 rbytes=7" the first token opens 253:10, the second closes it with zeros
      // and opens 253:5, which gets the 7.
      if ((first && !pair) || isIoDevice(token)) {
        close();
        out.push_back({token, {}});
        continue;
      }
      // Pairs before any device belong to none.
      if (out.empty()) {
        out.clear();
        return kErrLineFormat;
      }
      std::string_view key, value;
      if (auto err = parseIoFields(token, key, value)) {
        out.clear();
        return err;
      }
      const int i = kFields.table.find(key);
      if (i < 0) continue;
      double v = 0;
      if (auto err = parseFloat64(value, v)) {
        out.clear();
        return err;
      }
      // Adds instead of assigning, so a key repeated for one device accumulates: "rios=1 rios=2"
      // gives 3.
      sums[i] += v;
    }
  }
  // No later token closes the last device, so its counters are stored here.
  close();
  return {};
}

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
  std::vector<IoDevice> devices;
  if (auto err = parseIoDevices(text, devices)) return err;
  for (const IoDevice& d : devices) Add(out, d.stat);
  return {};
}

void Add(IoStat& sum, const IoStat& stat) {
#define CORVID_ADD(key, field, type) sum.field += stat.field;
  CORVID_IO_STAT_FIELDS(CORVID_ADD)
#undef CORVID_ADD
}

void AppendStat(std::string& out, const IoStat& stat) {
  statline::appendRecord(out, stat, kFields.members);
}

}  // namespace corvid::lxc
