// parseMemoryStat against a slow reading of the same rules.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The macro turns the field list into its key strings, in list order; being static, the vector
  // is built once and not for each input.
  static const std::vector<std::string> keys = {
#define CORVID_FUZZ_KEY(key, field) key,
      CORVID_MEMORY_STAT_FIELDS(CORVID_FUZZ_KEY)
#undef CORVID_FUZZ_KEY
  };

  MemoryStat got;
  // A -1 that the parser leaves behind fails allZero after an error, or the 0.0 expected below for
  // a key missing from the text.
  got.Anon = got.ThpCollapseAlloc = -1;
  const corvid::utils::Error err = parseMemoryStat(text, got);

  fuzz::Keyed want;
  if (fuzz::trim(text).empty()) {
    want.err = "invalid memory.stat format";
  } else {
    want = fuzz::referenceKeyed(text, keys, "invalid memory.stat line format");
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
    // Value i is paired with key i, so fieldsOf must give the fields in the order of the macro's
    // list.
    fuzz::check(fuzz::sameValue(v[i], it == want.found.end() ? 0.0 : it->second),
                "field differs from the reference");
  }
  return 0;
}
