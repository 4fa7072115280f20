// parseFloat64 against the C library's strtod, which reads a wider syntax
// with the same rounding; and each value read, written back by FormatFloat,
// reads back to the same value.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pkg/utils/number.h"
#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  double got = -1;
  const corvid::utils::Error err = parseFloat64(text, got);
  if (err) {
    fuzz::check(got == 0, "failure left a value");
    const bool range = err.Message().ends_with(": value out of range");
    fuzz::check(range || err.Message().ends_with(": invalid syntax"), "unknown reason");
    if (range) {
      errno = 0;
      char* end = nullptr;
      const double c = std::strtod(text.c_str(), &end);
      fuzz::check(end == text.c_str() + text.size() && errno == ERANGE && std::isinf(c),
                  "range error where strtod finds no overflow");
    }
    return 0;
  }
  // Accepted: strtod reads all of it to the same value (NUL bytes never pass).
  fuzz::check(text.find('\0') == std::string::npos, "NUL accepted");
  char* end = nullptr;
  const double c = std::strtod(text.c_str(), &end);
  fuzz::check(end == text.c_str() + text.size(), "strtod stops early on accepted text");
  fuzz::check(fuzz::sameValue(got, c) || (got == 0 && c == 0), "value differs from strtod");

  char buf[corvid::utils::kMaxFloatChars];
  const std::string written(buf, corvid::utils::FormatFloat(buf, got));
  fuzz::check(fuzz::sameValue(std::strtod(written.c_str(), nullptr), got),
              "FormatFloat does not read back");
  return 0;
}
