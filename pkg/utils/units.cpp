/*
 * Converts typed text to numbers, nanosecond counts and byte counts, and writes durations back as
 * text. Duration parsing eats its input from the front: helpers take digits, fraction and unit in
 * turn, and the sum stays an unsigned magnitude until the sign is applied at the end. Formatting
 * works the other way, peeling decimal digits off the low end. Byte sizes go through the
 * floating-point reader and then a table of units. The duration and size readers assign their
 * output only on success, so a failed call leaves the caller's value as it was.
 */
#include "pkg/utils/units.h"

#include <array>

#include "pkg/utils/ascii.h"
#include "pkg/utils/number.h"
#include "pkg/utils/text.h"

namespace corvid::utils {

namespace {

// The magnitude of the most negative 64-bit count, one more than the largest positive one. Parsing
// lets it through until the sign is applied, as only the sign decides whether it fits.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Callers pass the whole input rather than the unread rest, so the message shows what was typed.
Error invalidDuration(std::string_view text) {
  return Error("time: invalid duration " + Quote(text));
}

// Consumes leading digits into `x`; false when the number passes 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Tested before multiplying, so that x * 10 plus a digit cannot wrap. The test after it
    // settles the last digit: 9223372036854775808 passes, 9223372036854775809 does not.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes the digits of a fraction. Digits past 63 bits of precision are
// dropped rather than reported, as they cannot change the result.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  bool overflow = false;
  x = 0;
  // The value read is x / scale: "125" gives x = 125 and scale = 1000.
  scale = 1;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Dropped digits are still walked over, so that the prefix removed at the end reaches up to
    // the unit.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Returns 0 for an unknown unit. Case matters, and microseconds have two look-alike spellings,
// with the micro sign and with the Greek letter mu.
std::uint64_t durationUnit(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  // The first factor is widened because the product, 60000000000, does not fit in a 32-bit int.
  if (unit == "m") return std::uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return std::uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// Writes the fraction of v / 10^prec without trailing zeros (".5", ".125")
// at the end of the text; nothing when the fraction is zero. Returns v / 10^prec.
std::uint64_t formatFraction(std::string& digits, std::uint64_t v, int prec) {
  // Becomes true at the first nonzero digit from the right, which drops trailing zeros but keeps
  // inner ones: v = 1050 with prec = 3 appends ".05" and returns 1.
  bool print = false;
  std::string frac;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) digits += "." + frac;
  return v;
}

struct ByteUnit {
  std::string_view name;
  std::uint64_t multiplier;
};

constexpr std::uint64_t kKilo = 1000;
constexpr std::uint64_t kKibi = 1024;

// Names are in lower case because ParseBytes lowers the unit before comparing. The empty name
// makes a bare number count bytes. The largest multiplier, 1024^6 = 2^60, fits in 64 bits.
constexpr std::array<ByteUnit, 26> kByteUnits = {{
    {"", 1},
    {"b", 1},
    {"kb", kKilo},
    {"k", kKilo},
    {"mb", kKilo* kKilo},
    {"m", kKilo* kKilo},
    {"gb", kKilo* kKilo* kKilo},
    {"g", kKilo* kKilo* kKilo},
    {"tb", kKilo* kKilo* kKilo* kKilo},
    {"t", kKilo* kKilo* kKilo* kKilo},
    {"pb", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"p", kKilo* kKilo* kKilo* kKilo* kKilo},
    {"eb", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"e", kKilo* kKilo* kKilo* kKilo* kKilo* kKilo},
    {"kib", kKibi},
    {"ki", kKibi},
    {"mib", kKibi* kKibi},
    {"mi", kKibi* kKibi},
    {"gib", kKibi* kKibi* kKibi},
    {"gi", kKibi* kKibi* kKibi},
    {"tib", kKibi* kKibi* kKibi* kKibi},
    {"ti", kKibi* kKibi* kKibi* kKibi},
    {"pib", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"pi", kKibi* kKibi* kKibi* kKibi* kKibi},
    {"eib", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
    {"ei", kKibi* kKibi* kKibi* kKibi* kKibi* kKibi},
}};

}  // namespace

Error ParseFloat(std::string_view text, double& value) {
  switch (ReadFloat(text, FloatForms{.hexadecimal = false, .signedNaN = true}, value)) {
    case FloatRead::kOk:
      return {};
    case FloatRead::kOutOfRange:
      return Error("number out of range " + Quote(text));
    case FloatRead::kInvalidSyntax:
      break;
  }
  return Error("invalid number " + Quote(text));
}

Error ParseDuration(std::string_view text, std::chrono::nanoseconds& value) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Comes after the sign is removed, so "-0" and "+0" pass too, while a lone sign fails at the
  // next check.
  if (s == "0") {
    value = std::chrono::nanoseconds(0);
    return {};
  }
  if (s.empty()) return invalidDuration(text);

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only on the first turn: later on, the unit scan has stopped at a digit, a dot or
    // the end.
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalidDuration(text);

    std::uint64_t whole = 0;
    const std::size_t before = s.size();
    if (!leadingInt(s, whole)) return invalidDuration(text);
    // Compares lengths because a value of 0 does not tell "0.5s" from ".5s". A dot without digits
    // on either side is refused below.
    const bool hasWhole = before != s.size();

    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t afterDot = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = afterDot != s.size();
    }
    if (!hasWhole && !hasFraction) return invalidDuration(text);

    // The unit runs up to the next digit or dot, so "1h 30m" yields the unit "h " with its blank
    // and fails as unknown.
    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !IsDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) return Error("time: missing unit in duration " + Quote(text));
    const std::string_view unitName = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    const std::uint64_t unit = durationUnit(unitName);
    if (unit == 0)
      return Error("time: unknown unit " + Quote(unitName) + " in duration " + Quote(text));

    // Dividing the limit avoids an overflowing product: for hours the quotient is 2562047, so
    // 2562048h is refused here.
    if (whole > kMaxMagnitude / unit) return invalidDuration(text);
    whole *= unit;
    if (fraction > 0) {
      // For "1.5s" this adds 5 * (1000000000 / 10) = 500000000. The cast drops any part of a
      // nanosecond, so "0.5ns" gives 0.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return invalidDuration(text);
    }
    total += whole;
    if (total > kMaxMagnitude) return invalidDuration(text);
  }

  if (negative) {
    // 2^63 is allowed here: it is the most negative count.
    value = std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
    return {};
  }
  // Positive counts end at 2^63 - 1, so the one extra value kept for the negative side is refused
  // here.
  if (total > kMaxMagnitude - 1) return invalidDuration(text);
  value = std::chrono::nanoseconds(static_cast<std::int64_t>(total));
  return {};
}

std::string FormatDuration(std::chrono::nanoseconds value) {
  const std::int64_t count = value.count();
  const bool negative = count < 0;
  // Two's complement negation in unsigned arithmetic also covers the minimum.
  std::uint64_t u =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);

  std::string out;
  if (negative) out += '-';
  if (u == 0) return "0s";

  constexpr std::uint64_t kSecond = 1000 * 1000 * 1000;
  if (u < kSecond) {
    std::string_view unit;
    // The number of decimal digits below the chosen unit: 1500 ns with prec = 3 prints as 1.5
    // microseconds.
    int prec = 0;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000 * 1000) {
      unit = "\u00b5s";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    std::string frac;
    const std::uint64_t whole = formatFraction(frac, u, prec);
    out += std::to_string(whole);
    out += frac;
    out += unit;
    return out;
  }

  std::string frac;
  const std::uint64_t seconds = formatFraction(frac, u, 9);
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t hours = minutes / 60;
  // At least one hour implies at least 60 minutes, so the minutes are printed too, even as zero:
  // 3600 seconds gives "1h0m0s".
  if (hours > 0) out += std::to_string(hours) + "h";
  if (minutes > 0) out += std::to_string(minutes % 60) + "m";
  out += std::to_string(seconds % 60);
  out += frac;
  out += 's';
  return out;
}

Error ParseBytes(std::string_view text, std::uint64_t& bytes) {
  std::size_t numberEnd = 0;
  // Takes neither sign nor exponent: "1e3" splits into the number 1 and the unit "e3", which
  // matches no name.
  while (numberEnd < text.size() &&
         (IsDigit(text[numberEnd]) || text[numberEnd] == '.' || text[numberEnd] == ',')) {
    ++numberEnd;
  }
  std::string number;
  for (const char c : text.substr(0, numberEnd)) {
    if (c != ',') number += c;
  }
  double size = 0;
  if (Error err = ParseFloat(number, size)) return err;

  const std::string unit = ToLower(TrimSpace(text.substr(numberEnd)));
  for (const ByteUnit& candidate : kByteUnits) {
    if (candidate.name != unit) continue;
    size *= static_cast<double>(candidate.multiplier);
    // 2^64 is exact in a double; anything at or above it does not fit.
    if (size >= 18446744073709551616.0) return Error("too large: " + std::string(text));
    // Cuts toward zero, so "1.0005kb" gives 1000. The range test must come first, as converting a
    // double that does not fit is undefined.
    bytes = static_cast<std::uint64_t>(size);
    return {};
  }
  return Error("unhandled size name: " + unit);
}

}  // namespace corvid::utils
