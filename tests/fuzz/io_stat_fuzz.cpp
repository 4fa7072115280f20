// parseIoStat against a slow reading of the same rules.

#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

namespace {

// The outcome the rules call for: an error text with the sums left at zero, or an empty text with
// six sums in the order of `keys`. The order has to match the fields of IoStat, since the two are
// compared by index.
struct Want {
  std::string err;
  std::array<double, 6> sums{};
};

bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// MAJ:MIN or "(unknown)": a device wherever it stands.
bool deviceToken(const std::string& t) {
  if (t == "(unknown)") return true;
  const std::size_t colon = t.find(':');
  return colon != std::string::npos && digits(t.substr(0, colon)) && digits(t.substr(colon + 1));
}

// Collects the pairs of one device at a time and adds them to the totals when the next device
// token comes. The grouping matters: floating-point sums depend on the order of addition and are
// compared bit by bit.
Want reference(std::string_view text) {
  static const std::array<std::string, 6> keys = {"rbytes", "wbytes", "rios",
                                                  "wios",   "dbytes", "dios"};
  Want w;
  bool inDevice = false;           // a device has been seen
  std::array<double, 6> device{};  // the current device's sums
  for (const std::string& line : fuzz::lines(text)) {
    const auto f = fuzz::fields(line);
    for (std::size_t t = 0; t < f.size(); ++t) {
      const bool pair = f[t].find('=') != std::string::npos;
      // In "sda 8:0 rbytes=1" both names start a device: the first for its place, the second for
      // its form.
      if ((t == 0 && !pair) || deviceToken(f[t])) {
        for (std::size_t k = 0; k < keys.size(); ++k) w.sums[k] += device[k];
        device = {};
        inDevice = true;
        continue;
      }
      if (!inDevice) return {"invalid io.stat line format", {}};  // pairs with no device
      const std::size_t eq = f[t].find('=');
      if (eq == std::string::npos || f[t].find('=', eq + 1) != std::string::npos) {
        return {"invalid io.stat field", {}};
      }
      const std::string key = f[t].substr(0, eq);
      // A pair with an unknown key is passed over without parsing its value, so "foo=bar" is no
      // error.
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (key != keys[k]) continue;
        double v = 0;
        if (corvid::utils::Error e = parseFloat64(f[t].substr(eq + 1), v)) return {e.Message(), {}};
        device[k] += v;
      }
    }
  }
  // No device token follows the last device, so its sums are added here.
  for (std::size_t k = 0; k < keys.size(); ++k) w.sums[k] += device[k];
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Starts at -1 so that a field the parser leaves unwritten shows, on failure as on success.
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
