#include "pkg/utils/number.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

#include "pkg/utils/ascii.h"

namespace corvid::utils {
namespace {

// The shape of a number's text, checked before conversion: mantissa digits
// around an optional point, and an optional exponent (saturated, as only its
// sign and rough size matter afterwards).
struct NumberShape {
  std::size_t intDigits = 0;
  std::size_t fracStart = 0;  // index of the first fraction digit
  std::size_t fracDigits = 0;
  bool hasExponent = false;
  std::int64_t exponent = 0;
};

// Checks `s` against digits[.digits][marker[sign]decimal digits] and fills
// `shape`. `digit` tells mantissa digits; the exponent is always decimal.
bool scanNumber(std::string_view s, bool (*digit)(char), char marker, NumberShape& shape) {
  std::size_t p = 0;
  while (p < s.size() && digit(s[p])) ++p;
  shape.intDigits = p;
  if (p < s.size() && s[p] == '.') {
    ++p;
    shape.fracStart = p;
    while (p < s.size() && digit(s[p])) ++p;
    shape.fracDigits = p - shape.fracStart;
  }
  if (shape.intDigits + shape.fracDigits == 0) return false;
  if (p < s.size() && ToLower(s[p]) == marker) {
    ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    const std::size_t start = p;
    std::int64_t e = 0;
    for (; p < s.size() && IsDigit(s[p]); ++p) {
      if (e < 1'000'000'000) e = e * 10 + (s[p] - '0');
    }
    if (p == start) return false;
    shape.hasExponent = true;
    shape.exponent = negative ? -e : e;
  }
  return p == s.size();
}

// Tells overflow from underflow after the conversion reported a result out of
// range: the position of the leading non-zero mantissa digit plus the exponent
// (digits scaled by `digitWeight`, 1 for decimal and 4 bits for hexadecimal).
bool overflows(std::string_view mantissa, const NumberShape& shape, int digitWeight) {
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < shape.intDigits && !found; ++i) {
    if (mantissa[i] != '0') {
      lead = static_cast<std::int64_t>(shape.intDigits - 1 - i) * digitWeight;
      found = true;
    }
  }
  for (std::size_t i = 0; i < shape.fracDigits && !found; ++i) {
    if (mantissa[shape.fracStart + i] != '0') {
      lead = -static_cast<std::int64_t>(i + 1) * digitWeight;
      found = true;
    }
  }
  return found && lead + shape.exponent > 0;
}

// Converts an unsigned mantissa (decimal, or hexadecimal without its "0x").
FloatRead readMagnitude(std::string_view body, bool hexadecimal, double& out) {
  NumberShape shape;
  if (hexadecimal) {
    // A hexadecimal mantissa needs its power-of-two exponent.
    if (!scanNumber(body, IsHexDigit, 'p', shape) || !shape.hasExponent) {
      return FloatRead::kInvalidSyntax;
    }
  } else if (!scanNumber(body, IsDigit, 'e', shape)) {
    return FloatRead::kInvalidSyntax;
  }
  double v = 0;
  const char* end = body.data() + body.size();
  const auto format = hexadecimal ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(body.data(), end, v, format);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(body, shape, hexadecimal ? 4 : 1)) return FloatRead::kOutOfRange;
    v = 0;  // too small for a subnormal: rounds to zero
  } else if (ec != std::errc() || ptr != end) {
    return FloatRead::kInvalidSyntax;
  }
  out = v;
  return FloatRead::kOk;
}

}  // namespace

FloatRead ReadFloat(std::string_view text, FloatForms forms, double& out) {
  if (ReadPlainCounter(text, out)) return FloatRead::kOk;
  std::string_view body = text;
  bool negative = false;
  bool signed_ = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    const double inf = std::numeric_limits<double>::infinity();
    out = negative ? -inf : inf;
    return FloatRead::kOk;
  }
  if ((forms.signedNaN || !signed_) && EqualFold(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return FloatRead::kOk;
  }
  const bool hexadecimal =
      forms.hexadecimal && body.size() >= 2 && body[0] == '0' && ToLower(body[1]) == 'x';
  if (hexadecimal) body.remove_prefix(2);
  double v = 0;
  const FloatRead result = readMagnitude(body, hexadecimal, v);
  if (result == FloatRead::kOk) out = negative ? -v : v;
  return result;
}

namespace {

// The eight ASCII digits of x < 10^8, leading zeros included, as eight bytes
// to store little-endian (the first digit in the lowest byte). Each step
// splits every lane in two with a multiply and a shift standing for a
// division: 10486 / 2^20 divides by 100 exactly below 43699, 103 / 2^10 by 10
// below 179, and no lane's product reaches the next lane.
[[gnu::always_inline]] inline uint64_t eightDigitText(uint32_t x) {
  const uint64_t halves = uint64_t{x / 10000} | (uint64_t{x % 10000} << 32);
  const uint64_t high = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;
  const uint64_t pairs = ((halves - 100 * high) << 16) + high;
  const uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;
  return tens + ((pairs - 10 * tens) << 8) + 0x3030303030303030ULL;
}

// Writes the decimal digits of 0 < n < 10^8 at `out` and returns their end.
// Stores eight bytes: all of them may be written.
[[gnu::always_inline]] inline char* writeShortDigits(char* out, uint32_t n) {
  uint64_t text = eightDigitText(n);
  // The leading zeros are the low bytes that hold '0': shift them out.
  const int zeros = std::countr_zero(text - 0x3030303030303030ULL) / 8;
  text >>= 8 * zeros;
  std::memcpy(out, &text, 8);
  return out + 8 - zeros;
}

// Writes the decimal digits of 0 < n < 10^16 at `out` and returns their end.
// Stores eight bytes at a time: up to 16 bytes from `out` may be written.
[[gnu::always_inline]] inline char* writeWholeDigits(char* out, uint64_t n) {
  if (n < 100000000) return writeShortDigits(out, static_cast<uint32_t>(n));
  char* at = writeShortDigits(out, static_cast<uint32_t>(n / 100000000));
  const uint64_t low = eightDigitText(static_cast<uint32_t>(n % 100000000));
  std::memcpy(at, &low, 8);
  return at + 8;
}

}  // namespace

char* FormatFloat(char* out, double v) {
  // Integers below 2^53, which is what the kernel's counters mostly are:
  // their exact digits without trailing zeros are the shortest that read
  // back, and much cheaper to get. They are written in place. (The range
  // test is false for NaN, and makes the conversion exact and defined.)
  const auto n = v >= 0 && v < 9007199254740992.0 ? static_cast<unsigned long long>(v) : 0;
  if (static_cast<double>(n) == v && !std::signbit(v)) {
    if constexpr (std::endian::native != std::endian::little) return FormatFloatGeneral(out, v);
    if (n == 0) {
      *out = '0';
      return out + 1;
    }
    if (n < 1000000) return writeWholeDigits(out, n);
    // "d.ddd" then "e+XX": the digits go in one place to the right, the first
    // moves back before the point, and trailing zeros go (with the point when
    // only one digit is left). 2^53 has 16 digits, so the exponent is 6..15.
    char* end = writeWholeDigits(out + 1, n);
    const int exp = static_cast<int>(end - out) - 2;
    out[0] = out[1];
    out[1] = '.';
    while (end[-1] == '0') --end;
    if (end == out + 2) end = out + 1;
    *end++ = 'e';
    *end++ = '+';
    *end++ = static_cast<char>('0' + exp / 10);
    *end++ = static_cast<char>('0' + exp % 10);
    return end;
  }
  return FormatFloatGeneral(out, v);
}

char* FormatFloatGeneral(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  // The shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
  char* o = out;
  char digits[24];
  int ndigits = 0;
  int exp = 0;
  char sci[kMaxFloatChars];
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') {
    *o++ = *p++;
  }
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  ++p;  // 'e'
  std::from_chars(*p == '+' ? p + 1 : p, end, exp);

  if (exp < -4 || exp >= 6) {
    *o++ = digits[0];
    if (ndigits > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, ndigits - 1);
      o += ndigits - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) *o++ = '0';
    return std::to_chars(o, o + 4, a).ptr;
  }
  if (exp < 0) {
    *o++ = '0';
    *o++ = '.';
    for (int i = -1; i > exp; --i) *o++ = '0';
    std::memcpy(o, digits, ndigits);
    return o + ndigits;
  }
  // 0 <= exp < 6: integer part has exp+1 digits.
  for (int i = 0; i <= exp; ++i) *o++ = i < ndigits ? digits[i] : '0';
  if (ndigits > exp + 1) {
    *o++ = '.';
    std::memcpy(o, digits + exp + 1, ndigits - exp - 1);
    o += ndigits - exp - 1;
  }
  return o;
}

void AppendFloat(std::string& out, double v) {
  char buf[kMaxFloatChars];
  out.append(buf, FormatFloat(buf, v));
}

}  // namespace corvid::utils
