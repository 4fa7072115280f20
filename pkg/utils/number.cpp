#include "pkg/utils/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace corvid::utils {

char* FormatFloat(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  char* o = out;
  char digits[24];
  int ndigits = 0;
  int exp = 0;
  if (v > 0 && v < 9007199254740992.0 && v == std::floor(v)) {
    // Integers below 2^53, which is what the kernel's counters mostly are:
    // their exact digits without trailing zeros are the shortest that read
    // back, and much cheaper to get.
    ndigits = static_cast<int>(
        std::to_chars(digits, digits + sizeof digits, static_cast<unsigned long long>(v)).ptr -
        digits);
    exp = ndigits - 1;
    while (ndigits > 1 && digits[ndigits - 1] == '0') --ndigits;
  } else {
    // The shortest round-trip digits in scientific form, e.g. "-1.2345e+06".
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
  }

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
