#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

namespace detail {

// True when all eight bytes of `w` are ASCII digits. Adding 6 to a byte of
// 0x30..0x3f carries into no other byte, so the second test is exact once
// the first has passed.
inline bool EightDigits(std::uint64_t w) {
  return (w & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL &&
         ((w + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) == 0x3030303030303030ULL;
}

// The value of eight ASCII digits loaded little-endian (the first digit in
// the lowest byte): pairs, then quadruples, then the whole, by multiplying.
inline std::uint64_t EightDigitsValue(std::uint64_t w) {
  w -= 0x3030303030303030ULL;
  w = (w * 10) + (w >> 8);
  return (((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

}  // namespace detail

// Reads the run of decimal digits at the start of `text`, up to its first
// other byte, as an unsigned integer into `out` and gives its length; gives 0,
// leaving `out` as it was, when there is no digit or the number passes
// 2^64-1. Inline: the statistics parsers call it for every value they read.
inline std::size_t ReadCounterPrefix(std::string_view text, double& out) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  // Eight digits at a time while eight bytes are left, up to sixteen digits
  // (below 2^64 whatever follows); the kernel's counters are mostly that
  // long. The bytes are read in place: the text holds them.
  if constexpr (std::endian::native == std::endian::little) {
    for (; i < 16 && i + 8 <= text.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (!detail::EightDigits(w)) break;
      n = n * 100000000 + detail::EightDigitsValue(w);
    }
  }
  // 19 decimal digits stay below 2^64: only later ones need overflow checks.
  for (; i < text.size() && i < 19; ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) break;
    n = n * 10 + digit;
  }
  for (; i < text.size(); ++i) {
    const unsigned digit = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (digit > 9) break;
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, digit, &n)) return 0;
  }
  if (i > 0) out = static_cast<double>(n);
  return i;
}

// Reads the kernel's own form of a number, a plain unsigned decimal up to
// 2^64-1, into `out`; false, leaving `out` as it was, for any other text (for
// a larger one ReadFloat decides). Every such value is an exact integer, and
// converting that integer rounds to the nearest double just as converting the
// text would.
inline bool ReadPlainCounter(std::string_view text, double& out) {
  double v = 0;
  if (text.empty() || ReadCounterPrefix(text, v) != text.size()) return false;
  out = v;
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

// FormatFloat's text by the general path alone, which whole numbers skip:
// the shortest round-trip digits of any double, put in the same form. For
// tests that hold the two paths to the same bytes.
char* FormatFloatGeneral(char* out, double v);

// Appends FormatFloat's text to `out`.
void AppendFloat(std::string& out, double v);

}  // namespace corvid::utils
