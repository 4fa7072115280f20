#pragma once

#include <string>

namespace corvid::utils {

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
