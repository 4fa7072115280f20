#include "config/yaml.h"

#include <cmath>
#include <limits>
#include <string>

#include "pkg/utils/ascii.h"
#include "pkg/utils/units.h"

namespace corvid::config {

namespace {

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

enum class Kind { Null, Bool, Int, Uint, Float, Str, Other };

// A scalar with the type that its text or its tag gives it.
struct Resolved {
  Kind kind = Kind::Str;
  std::string tag;  // short form for messages: "!!int", or a custom tag
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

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
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    const int d = digitValue(c);
    if (d >= base) return false;
    const auto ud = static_cast<std::uint64_t>(d);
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
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return false;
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
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

Resolved withKind(Kind kind, std::string_view tag) {
  Resolved r;
  r.kind = kind;
  r.tag = tag;
  return r;
}

// Resolves an untagged plain scalar the way YAML 1.1 readers do: null, the
// many spellings of booleans, integers with base prefixes and underscores,
// floats, and text for everything else.
Resolved resolvePlain(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return withKind(Kind::Null, "!!null");
  }
  for (const std::string_view yes :
       {"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}) {
    if (text == yes) {
      Resolved r = withKind(Kind::Bool, "!!bool");
      r.b = true;
      return r;
    }
  }
  for (const std::string_view no :
       {"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}) {
    if (text == no) return withKind(Kind::Bool, "!!bool");
  }
  Resolved special = withKind(Kind::Float, "!!float");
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

  const char first = text[0];
  if (first == '.') {
    double f = 0;
    if (!utils::ParseFloat(text, f)) {
      Resolved r = withKind(Kind::Float, "!!float");
      r.f = f;
      return r;
    }
  } else if (utils::IsDigit(first) || first == '+' || first == '-') {
    std::string plain;
    for (const char c : text) {
      if (c != '_') plain += c;
    }
    std::int64_t i = 0;
    if (parseSigned(plain, i)) {
      Resolved r = withKind(Kind::Int, "!!int");
      r.i = i;
      return r;
    }
    std::uint64_t u = 0;
    if (plain[0] != '-' &&
        parseMagnitude(plain[0] == '+' ? std::string_view(plain).substr(1) : plain, u)) {
      Resolved r = withKind(Kind::Uint, "!!int");
      r.u = u;
      return r;
    }
    double f = 0;
    if (looksLikeFloat(plain) && !utils::ParseFloat(plain, f)) {
      Resolved r = withKind(Kind::Float, "!!float");
      r.f = f;
      return r;
    }
  }
  return withKind(Kind::Str, "!!str");
}

Resolved resolve(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // "?" marks a plain scalar without a tag; "!" a quoted or block scalar,
  // which is always text.
  if (tag == "?" || tag.empty()) return resolvePlain(text);
  if (tag == "!") return withKind(Kind::Str, "!!str");
  if (std::string_view(tag).starts_with(kStandardTagPrefix)) {
    const std::string shortTag = "!!" + tag.substr(kStandardTagPrefix.size());
    if (shortTag == "!!str") return withKind(Kind::Str, shortTag);
    Resolved r = resolvePlain(text);
    if (shortTag == "!!float" && r.kind == Kind::Int) {
      r.kind = Kind::Float;
      r.f = static_cast<double>(r.i);
      r.tag = shortTag;
    }
    // A standard tag that the text does not fit is kept for the message;
    // no field accepts it except a text field.
    if (r.tag != shortTag) return withKind(Kind::Other, shortTag);
    return r;
  }
  return withKind(Kind::Other, tag);
}

// True when a floating-point number cut toward zero fits in 64 bits.
bool cutFits(double f, std::int64_t& value) {
  const double cut = std::trunc(f);
  if (!(cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)) return false;
  value = static_cast<std::int64_t>(cut);
  return true;
}

// Integer and duration fields share the reading of numbers.
bool numberValue(const Resolved& r, std::int64_t& value) {
  switch (r.kind) {
    case Kind::Int:
      value = r.i;
      return true;
    case Kind::Uint:
      if (r.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      value = static_cast<std::int64_t>(r.u);
      return true;
    case Kind::Float:
      return cutFits(r.f, value);
    default:
      return false;
  }
}

// The text of a mapping key, or nothing for keys that are not scalars.
bool keyText(const YAML::Node& key, std::string& text) {
  if (key.IsNull()) {
    text.clear();
    return true;
  }
  if (!key.IsScalar()) return false;
  text = key.Scalar();
  return true;
}

}  // namespace

utils::Error LoadDocument(std::string_view text, YAML::Node& root, bool& found) {
  try {
    // Load reads the first document only; what follows is not looked at.
    root = YAML::Load(std::string(text));
  } catch (const YAML::ParserException& e) {
    return utils::Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  } catch (const YAML::Exception& e) {
    return utils::Error(std::string("yaml: ") + e.what());
  }
  // Without a document the loader gives a node that has no position.
  found = !root.Mark().is_null();
  return {};
}

utils::Error DecodeDocument(std::string_view text,
                            const std::function<utils::Error(const YAML::Node&)>& decode) {
  YAML::Node root;
  bool found = false;
  if (utils::Error err = LoadDocument(text, root, found)) return err;
  if (!found) return {};
  return decode(root);
}

void YamlDecoder::Text(const YAML::Node& value, std::string& field) {
  if (value.IsNull()) {
    field.clear();
  } else if (value.IsScalar()) {
    field = value.Scalar();
  } else {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "string");
  }
}

void YamlDecoder::Int(const YAML::Node& value, std::int64_t& field) {
  if (value.IsNull()) {
    field = 0;
    return;
  }
  if (!value.IsScalar()) {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "int");
    return;
  }
  const Resolved r = resolve(value);
  std::int64_t number = 0;
  if (!numberValue(r, number)) {
    typeError(value, r.tag, "int");
    return;
  }
  field = number;
}

void YamlDecoder::Bool(const YAML::Node& value, bool& field) {
  if (value.IsNull()) {
    field = false;
    return;
  }
  if (!value.IsScalar()) {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "bool");
    return;
  }
  const Resolved r = resolve(value);
  if (r.kind != Kind::Bool) {
    typeError(value, r.tag, "bool");
    return;
  }
  field = r.b;
}

void YamlDecoder::Duration(const YAML::Node& value, std::chrono::nanoseconds& field) {
  if (value.IsNull()) {
    field = std::chrono::nanoseconds(0);
    return;
  }
  if (!value.IsScalar()) {
    typeError(value, value.IsMap() ? "!!map" : "!!seq", "duration");
    return;
  }
  const Resolved r = resolve(value);
  std::int64_t count = 0;
  if (numberValue(r, count)) {
    field = std::chrono::nanoseconds(count);
    return;
  }
  if (r.kind == Kind::Str || r.kind == Kind::Other) {
    std::chrono::nanoseconds parsed{0};
    if (!utils::ParseDuration(value.Scalar(), parsed)) {
      field = parsed;
      return;
    }
  }
  typeError(value, r.tag, "duration");
}

bool YamlDecoder::record(const YAML::Node& value, std::string_view type) {
  if (value.IsMap()) return true;
  if (value.IsNull()) return false;
  if (value.IsSequence()) {
    typeError(value, "!!seq", type);
    return false;
  }
  typeError(value, resolve(value).tag, type);
  return false;
}

void YamlDecoder::Fields(const YAML::Node& value, std::string_view type,
                         std::initializer_list<Field> fields) {
  if (!record(value, type)) return;
  for (const auto& entry : value) {
    std::string key;
    if (!keyText(entry.first, key)) continue;
    for (const Field& field : fields) {
      if (field.key != key) continue;
      field.read(entry.second);
      break;
    }
  }
}

utils::Error YamlDecoder::Result() const {
  if (errors_.empty()) return {};
  std::string message = "yaml: unmarshal errors:";
  for (const std::string& error : errors_) message += "\n  " + error;
  return utils::Error(std::move(message));
}

void YamlDecoder::typeError(const YAML::Node& value, std::string_view tag, std::string_view type) {
  std::string error = "line " + std::to_string(value.Mark().line + 1) + ": cannot unmarshal ";
  error += tag;
  if (tag != "!!map" && tag != "!!seq") {
    // Long values are shortened so that one line stays readable.
    const std::string& text = value.Scalar();
    error += " `";
    error += text.size() > 10 ? text.substr(0, 7) + "..." : text;
    error += '`';
  }
  error += " into ";
  error += type;
  errors_.push_back(std::move(error));
}

}  // namespace corvid::config
