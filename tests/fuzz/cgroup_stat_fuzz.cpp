// parseCgroupStat against a slow reading of the same rules.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

// Reads the input twice, with parseCgroupStat and with fuzz::referenceKeyed, and aborts where the
// two disagree. Errors are compared first; after a failure the record must be all zero, after a
// success both counts must match bit for bit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = {"nr_descendants", "nr_dying_descendants"};

  CgroupStat got{-1, -1};
  const corvid::utils::Error err = parseCgroupStat(text, got);

  fuzz::Keyed want = fuzz::referenceKeyed(text, keys, "invalid cgroup.stat line format");
  // Both keys are required: nr_descendants alone leaves one entry in found. An earlier line error
  // is kept.
  if (want.err.empty() && want.found.size() != 2) want.err = "invalid cgroup.stat format";
  fuzz::check(err.Message() == want.err, "error differs from the reference");
  fuzz::check(static_cast<bool>(err) == !want.err.empty(), "error flag differs");
  if (err) {
    fuzz::check(fuzz::allZero(got), "failure left values in the record");
    return 0;
  }
  fuzz::check(fuzz::sameValue(got.NrDescendants, want.found[keys[0]]), "nr_descendants differs");
  fuzz::check(fuzz::sameValue(got.NrDyingDescendants, want.found[keys[1]]),
              "nr_dying_descendants differs");
  return 0;
}
