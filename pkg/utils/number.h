#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvid::utils {

// The forms ReadFloat accepts beyond signed decimals and inf, infinity, nan.
struct FloatForms {
  bool hexadecimal = false;  // "0x1.8p1": hexadecimal with a required p exponent
  bool signedNaN = false;    // "+nan", "-nan"
};

enum class FloatRead { kOk, kInvalidSyntax, kOutOfRange };

// Converts the whole text to the nearest double: optional sign, decimal digits
// with optional fraction and exponent, inf, infinity and nan in any case, and
// the `forms` asked for. Integers up to 2^64-1 convert without error; a value
// too small to represent reads as zero, too large a one is kOutOfRange. On
// failure `out` is left as it was.
FloatRead ReadFloat(std::string_view text, FloatForms forms, double& out);

// Reads the kernel's own form of a number, a plain unsigned decimal of up to
// 20 digits, into `out`; false for any other text, and for one beyond
// 2^64-1, which ReadFloat then decides. Every such value is an exact integer,
// and converting that integer rounds to the nearest double just as
// converting the text would. Inline: the statistics parsers call it for every
// value they read.
inline bool ReadPlainCounter(std::string_view text, double& out) {
  const std::size_t size = text.size();
  if (size == 0 || size > 20) return false;
  // 19 decimal digits stay below 2^64: only a 20th needs overflow checks.
  const std::size_t unchecked = size < 20 ? size : 19;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < unchecked; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) return false;
    n = n * 10 + digit;
  }
  if (unchecked < size) {
    const unsigned digit = static_cast<unsigned char>(text[19]) - unsigned{'0'};
    if (digit > 9 || __builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, digit, &n)) {
      return false;
    }
  }
  out = static_cast<double>(n);
  return true;
}

// Longest text FormatFloat writes ("-2.2250738585072014e-308").
inline constexpr int kMaxFloatChars = 32;

// Writes v in the shortest decimal form that reads back exactly. Exponent form
// ("1e+06", "1.234567e+06", "1e-05") is used when the decimal exponent is 6 or
// more or below -4; the exponent has a sign and at least two digits. Infinities
// and NaN are written "+Inf", "-Inf" and "NaN". Returns the end of the text;
// `out` must have room for kMaxFloatChars characters.
char* FormatFloat(char* out, double v);

// Appends FormatFloat's text to `out`.
void AppendFloat(std::string& out, double v);

}  // namespace corvid::utils
