// parseCPUStat against a slow reading of the same rules.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

// Compares parseCPUStat with the keyed reference reading, first by error text and flag, then field
// by field. The record is compared by position through fuzz::fieldsOf, so the key list must stay
// in the order of the fields of CPUStat.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = {
      "usage_usec",   "user_usec",      "system_usec", "core_sched.force_idle_usec", "nr_periods",
      "nr_throttled", "throttled_usec", "nr_bursts",   "burst_usec"};

  CPUStat got{-1, -1, -1, -1, -1, -1, -1, -1, -1};
  const corvid::utils::Error err = parseCPUStat(text, got);

  fuzz::Keyed want = fuzz::referenceKeyed(text, keys, "invalid cpu.stat line format");
  if (want.err.empty()) {
    for (int i = 0; i < 3; ++i) {
      // The first three keys are required, the other six optional. A text with usage_usec and
      // user_usec but no system_usec is an error.
      if (want.found.count(keys[i]) == 0) want.err = "invalid cpu.stat format";
    }
  }
  fuzz::check(err.Message() == want.err, "error differs from the reference");
  fuzz::check(static_cast<bool>(err) == !want.err.empty(), "error flag differs");
  if (err) {
    fuzz::check(fuzz::allZero(got), "failure left values in the record");
    return 0;
  }
  const auto v = fuzz::fieldsOf(got);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = want.found.find(keys[i]);
    // An optional key that is absent must read as positive zero, since sameValue tells 0 from -0.
    fuzz::check(fuzz::sameValue(v[i], it == want.found.end() ? 0.0 : it->second),
                "field differs from the reference");
  }
  return 0;
}
