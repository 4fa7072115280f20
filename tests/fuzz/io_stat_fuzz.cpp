// parseIoStat against a slow reading of the same rules.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

namespace {

// Recomputes the io.stat totals in a plain way and compares them with the result of parseIoStat.
// The reference walks the lines while remembering whether a device has been seen and whether it
// has a pair yet, and adds up six counters over all devices. The entry point then compares errors,
// and either an all-zero record or the sums by position, so the reference keys must follow the
// field order of IoStat.
struct Want {
  std::string err;
  std::array<double, 6> sums{};
};

Want reference(std::string_view text) {
  static const std::array<std::string, 6> keys = {"rbytes", "wbytes", "rios",
                                                  "wios",   "dbytes", "dios"};
  const Want lineFormat{"invalid io.stat line format", {}};
  Want w;
  bool inDevice = false;  // a device line has been seen
  bool anyPair = false;   // the current device has a pair
  for (const std::string& line : fuzz::lines(text)) {
    const auto f = fuzz::fields(line);
    if (f.empty()) continue;
    std::size_t first = 0;  // the first pair of this line
    // A first field with "=" continues the device above, so "8:0" followed by a line "rbytes=5" is
    // one device with one pair.
    if (f[0].find('=') != std::string::npos) {
      if (!inDevice) return lineFormat;  // pairs with no device above
    } else {
      if (inDevice && !anyPair) return lineFormat;  // the device above had none
      inDevice = true;
      anyPair = false;
      first = 1;
    }
    for (std::size_t t = first; t < f.size(); ++t) {
      anyPair = true;
      const std::size_t eq = f[t].find('=');
      // Exactly one "=" is allowed: both "rbytes" after a device name and "rbytes=1=2" are errors.
      if (eq == std::string::npos || f[t].find('=', eq + 1) != std::string::npos) {
        return {"invalid io.stat field", {}};
      }
      const std::string key = f[t].substr(0, eq);
      for (std::size_t k = 0; k < keys.size(); ++k) {
        // A pair with another key still counts for the device, but its value is never parsed, so
        // "foo=bar" is accepted.
        if (key != keys[k]) continue;
        double v = 0;
        if (corvid::utils::Error e = parseFloat64(f[t].substr(eq + 1), v)) return {e.Message(), {}};
        w.sums[k] += v;
      }
    }
  }
  // The last device has no later device line to trigger the check in the loop. Text without any
  // device passes with zero sums.
  if (inDevice && !anyPair) return lineFormat;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  IoStat got{-1, -1, -1, -1, -1, -1};
  const corvid::utils::Error err = parseIoStat(text, got);
  const Want want = reference(text);
  fuzz::check(err.Message() == want.err, "error differs from the reference");
  fuzz::check(static_cast<bool>(err) == !want.err.empty(), "error flag differs");
  if (err) {
    fuzz::check(fuzz::allZero(got), "failure left values in the record");
    return 0;
  }
  const auto v = fuzz::fieldsOf(got);
  for (std::size_t i = 0; i < v.size(); ++i) {
    fuzz::check(fuzz::sameValue(v[i], want.sums[i]), "sum differs from the reference");
  }
  return 0;
}
