#pragma once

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
