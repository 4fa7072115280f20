/*
 * Converts the text of one-value files, cpu.max and io.max into numbers, an empty optional
 * standing for no limit. The parsers of a single record first have splitFields insist on the exact
 * number of fields, then hand the pieces to parseFloat64; parseIoMax walks its lines and pairs
 * itself. Each parser clears its output before reading, so a result from an earlier call does not
 * survive a failure.
 */
#include "internal/lxc/limits.h"

#include "internal/lxc/statline.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrValueFormat("invalid value format");
const utils::Error kErrCPUMaxFormat("invalid cpu.max format");
const utils::Error kErrIoMaxFormat("invalid io.max format");

// The kernel's word for "no limit" in every limit file.
constexpr std::string_view kNoLimit = "max";

// Splits `text` into its first two fields; true when there are exactly `n`
// fields (1 or 2).
bool splitFields(std::string_view text, std::size_t n, std::string_view& first,
                 std::string_view& second) {
  std::size_t pos = 0;
  first = statline::nextField(text, pos);
  second = statline::nextField(text, pos);
  std::size_t rest = pos;
  // Looks for a third field, which is refused for either `n`. With `n` 1, "5 6" fails on its
  // second field; with 2, a lone "max" fails for lack of one.
  const bool more = !statline::nextField(text, rest).empty();
  if (first.empty() || more) return false;
  return n == 1 ? second.empty() : !second.empty();
}

}  // namespace

utils::Error parseValue(std::string_view text, double& out) {
  out = 0;
  std::string_view value, extra;
  if (!splitFields(text, 1, value, extra)) return kErrValueFormat;
  return parseFloat64(value, out);
}

utils::Error parseLimit(std::string_view text, std::optional<double>& out) {
  out.reset();
  std::string_view value, extra;
  if (!splitFields(text, 1, value, extra)) return kErrValueFormat;
  if (value == kNoLimit) return {};
  // Converted into a local first, so `out` stays empty when the conversion fails.
  double v = 0;
  if (auto err = parseFloat64(value, v)) return err;
  out = v;
  return {};
}

utils::Error parseCPUMax(std::string_view text, std::optional<double>& out) {
  out.reset();
  std::string_view quota, period;
  if (!splitFields(text, 2, quota, period)) return kErrCPUMaxFormat;
  // The period is checked before the quota is looked at, so "max 0" fails instead of reading as no
  // limit.
  double p = 0;
  if (auto err = parseFloat64(period, p)) return err;
  // The kernel keeps the period between 1 ms and 1 s; zero would divide.
  if (!(p > 0)) return kErrCPUMaxFormat;
  if (quota == kNoLimit) return {};
  double q = 0;
  if (auto err = parseFloat64(quota, q)) return err;
  // "150000 100000" gives 1.5 CPUs.
  out = q / p;
  return {};
}

utils::Error parseIoMax(std::string_view text, std::vector<IoMax>& out) {
  out.clear();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::string_view line = statline::nextLine(text, pos);
    std::size_t fieldPos = 0;
    const std::string_view device = statline::nextField(line, fieldPos);
    if (device.empty()) continue;
    if (device.find('=') != std::string_view::npos) {
      out.clear();
      return kErrIoMaxFormat;
    }
    IoMax limits{device, {}, {}, {}, {}};
    for (std::string_view field = statline::nextField(line, fieldPos); !field.empty();
         field = statline::nextField(line, fieldPos)) {
      const std::size_t eq = field.find('=');
      if (eq == std::string_view::npos || field.find('=', eq + 1) != std::string_view::npos) {
        out.clear();
        return kErrIoMaxFormat;
      }
      const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
      std::optional<double>* slot = key == "rbps"    ? &limits.Rbps
                                    : key == "wbps"  ? &limits.Wbps
                                    : key == "riops" ? &limits.Riops
                                    : key == "wiops" ? &limits.Wiops
                                                     : nullptr;
      // Skipped before the value is converted, so a key outside the four may carry a value that is
      // no number.
      if (slot == nullptr) continue;
      if (value == kNoLimit) {
        // Matters when a key is repeated, as the last value wins: "rbps=5 rbps=max" ends with no
        // limit.
        slot->reset();
        continue;
      }
      double v = 0;
      if (auto err = parseFloat64(value, v)) {
        out.clear();
        return err;
      }
      *slot = v;
    }
    // Reached once the whole line has parsed. A device with no known key is still added, its four
    // limits empty.
    out.push_back(limits);
  }
  return {};
}

}  // namespace corvid::lxc
