/*
 * Finds the type of a YAML scalar and, on request, its value as a 64-bit integer. ResolveScalar
 * decides by the tag first; untagged text, and text under a standard tag other than !!str, goes to
 * resolvePlain, which tries the special words, then numbers, and settles for text. The result
 * holds its value in the member that belongs to its kind, so callers must look at `kind` before
 * reading b, i, u or f. NumberValue does this for integer and duration fields.
 */
#include "config/yaml_scalar.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "pkg/utils/ascii.h"
#include "pkg/utils/units.h"

namespace corvid::config {

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// The 99 lies above every base in use, so the single test d >= base in parseMagnitude refuses both
// foreign characters and digits too large for the base, such as 8 in octal.
int digitValue(char c) {
  if (utils::IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned integer with an optional base prefix: 0x, 0o, 0b, or a
// leading 0 for octal.
bool parseMagnitude(std::string_view s, std::uint64_t& value) {
  int base = 10;
  // A lone 0 is too short for a prefix and stays decimal. 010 gives 8, while 08 fails as octal and
  // is left to the float attempt in resolveNumber.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A bare prefix such as 0x leaves no digits and is no number.
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = digitValue(c);
    if (d >= base) return false;
    const auto ud = static_cast<std::uint64_t>(d);
    // Dividing the limit tests for overflow before the multiplication can wrap. With v at
    // 1844674407370955161 in base 10, a next digit 5 reaches exactly the 64-bit maximum and
    // passes, but 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - ud) / static_cast<std::uint64_t>(base))
      return false;
    v = v * static_cast<std::uint64_t>(base) + ud;
  }
  value = v;
  return true;
}

bool parseSigned(std::string_view s, std::int64_t& value) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (!parseMagnitude(s, magnitude)) return false;
  // The negative range reaches one further than the positive: a magnitude of 2^63 is valid only
  // with a minus sign.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return false;
    // Negating while still unsigned lets the magnitude 2^63 become the smallest signed value,
    // which negation of a signed number could not do without overflow.
    value = static_cast<std::int64_t>(0 - magnitude);
    return true;
  }
  if (magnitude >= kLimit) return false;
  value = static_cast<std::int64_t>(magnitude);
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looksLikeFloat(std::string_view s) {
  std::size_t i = 0;
  // Moves the shared position `i` past a run of digits and returns the run's length, so zero means
  // that a required digit is missing.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && utils::IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The count is ignored because 5. is a valid float with nothing after the point.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  // The whole text must be used up: 1.2.3 stops at its second point and so stays text.
  return i == s.size();
}

ResolvedScalar withKind(ScalarKind kind, std::string_view tag) {
  ResolvedScalar r;
  r.kind = kind;
  r.tag = tag;
  return r;
}

// The words YAML 1.1 gives a type of its own: null, the spellings of the
// booleans, and not-a-number and the infinities.
std::optional<ResolvedScalar> resolveWord(std::string_view text) {
  // Empty text is null only when plain; a quoted empty string is settled in ResolveScalar and
  // never gets here.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return withKind(ScalarKind::Null, "!!null");
  }
  for (const std::string_view yes :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (text == yes) {
      ResolvedScalar r = withKind(ScalarKind::Bool, "!!bool");
      r.b = true;
      return r;
    }
  }
  for (const std::string_view no :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    // `b` is already false by default, so only the kind needs setting.
    if (text == no) return withKind(ScalarKind::Bool, "!!bool");
  }
  ResolvedScalar special = withKind(ScalarKind::Float, "!!float");
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    special.f = std::numeric_limits<double>::quiet_NaN();
    return special;
  }
  for (const std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (text == inf) {
      special.f = std::numeric_limits<double>::infinity();
      return special;
    }
  }
  for (const std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (text == inf) {
      special.f = -std::numeric_limits<double>::infinity();
      return special;
    }
  }
  return std::nullopt;
}

// A number: an integer with a base prefix and underscores (signed when it
// fits, else unsigned) or a float; nothing for any other text.
std::optional<ResolvedScalar> resolveNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char first = text[0];
  // Text with a leading point skips the integer attempts and keeps its underscores. ParseFloat
  // returns an error, so a true result means no number.
  if (first == '.') {
    double f = 0;
    if (utils::ParseFloat(text, f)) return std::nullopt;
    ResolvedScalar r = withKind(ScalarKind::Float, "!!float");
    r.f = f;
    return r;
  }
  if (!utils::IsDigit(first) && first != '+' && first != '-') return std::nullopt;
  std::string plain;
  for (const char c : text) {
    if (c != '_') plain += c;
  }
  std::int64_t i = 0;
  // The order decides the kind: signed, then unsigned, then float. 9223372036854775808 is one too
  // large for signed and becomes Uint, while 1e3 fails both integer attempts at the e and is tried
  // as a float. 0x1e3 is hexadecimal and gives 483.
  if (parseSigned(plain, i)) {
    ResolvedScalar r = withKind(ScalarKind::Int, "!!int");
    r.i = i;
    return r;
  }
  std::uint64_t u = 0;
  // `plain` cannot be empty here, since the first character was checked to be a digit or a sign
  // and only underscores were dropped.
  if (plain[0] != '-' &&
      parseMagnitude(plain[0] == '+' ? std::string_view(plain).substr(1) : plain, u)) {
    ResolvedScalar r = withKind(ScalarKind::Uint, "!!int");
    r.u = u;
    return r;
  }
  double f = 0;
  // The shape test comes first so that words like +Infinity stay text, whatever ParseFloat would
  // accept.
  if (looksLikeFloat(plain) && !utils::ParseFloat(plain, f)) {
    ResolvedScalar r = withKind(ScalarKind::Float, "!!float");
    r.f = f;
    return r;
  }
  return std::nullopt;
}

// Resolves an untagged plain scalar the way YAML 1.1 readers do: the typed
// words, numbers, and text for everything else.
ResolvedScalar resolvePlain(std::string_view text) {
  // Words go first because -.inf starts like a number and .nan like a fraction.
  if (std::optional<ResolvedScalar> word = resolveWord(text)) return *word;
  if (std::optional<ResolvedScalar> number = resolveNumber(text)) return *number;
  return withKind(ScalarKind::Str, "!!str");
}

// True when a floating-point number cut toward zero fits in 64 bits.
bool cutFits(double f, std::int64_t& value) {
  const double cut = std::trunc(f);
  // 2^63 itself is excluded, as it is one above the largest signed value. Writing the test as a
  // negated range also refuses not-a-number, whose comparisons are all false; converting such
  // values would be undefined.
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return false;
  value = static_cast<std::int64_t>(cut);
  return true;
}

}  // namespace

ResolvedScalar ResolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // "?" marks a plain scalar without a tag; "!" a quoted or block scalar,
  // which is always text.
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  if (tag == "!") return withKind(ScalarKind::Str, "!!str");
  if (std::string_view(tag).starts_with(kStandardTagPrefix)) {
    const std::string shortTag = "!!" + tag.substr(kStandardTagPrefix.size());
    if (shortTag == "!!str") return withKind(ScalarKind::Str, shortTag);
    ResolvedScalar r = resolvePlain(text);
    // An integer under !!float is widened, so !!float 3 becomes 3.0 instead of failing the tag
    // comparison below.
    if (shortTag == "!!float" && r.kind == ScalarKind::Int) {
      r.kind = ScalarKind::Float;
      r.f = static_cast<double>(r.i);
      r.tag = shortTag;
    }
    // A standard tag that the text does not fit is kept for the message;
    // no field accepts it except a text field.
    if (r.tag != shortTag) return withKind(ScalarKind::Other, shortTag);
    return r;
  }
  // Under a custom tag the text is not examined, so even digits are no number to NumberValue.
  return withKind(ScalarKind::Other, tag);
}

bool NumberValue(const ResolvedScalar& r, std::int64_t& value) {
  switch (r.kind) {
    case ScalarKind::Int:
      value = r.i;
      return true;
    case ScalarKind::Uint:
      // resolveNumber gives Uint only to values above the signed range, so those are refused here.
      if (r.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      value = static_cast<std::int64_t>(r.u);
      return true;
    case ScalarKind::Float:
      return cutFits(r.f, value);
    // Booleans and text never convert, so yes does not become 1, and `value` is left untouched.
    default:
      return false;
  }
}

}  // namespace corvid::config
