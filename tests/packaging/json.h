/*
 * Turns a JSON text into a tree of Value nodes by recursive descent. Parse hands the text to a
 * detail::Parser, whose Document reads one value and then accepts only whitespace up to the end.
 * The reading methods share the cursor pos_, and value calls itself for members and items; when it
 * returns false the whole parse fails and no partial tree gets out. Callers walk the result with
 * operator[], whose null answer for absent keys lets lookups be chained.
 */
#pragma once

// A small JSON reader for tests: the Grafana dashboard and the answers of
// Prometheus's HTTP API. Numbers are kept as their text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvid::testjson {

// Only the member that belongs to `kind` is filled; the others keep their defaults. Reading `text`
// of an object or `items` of a string therefore gives an empty result, not an error.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // string contents, or a number as written
  std::vector<Value> items;
  std::map<std::string, Value> fields;

  bool IsObject() const { return kind == Kind::Object; }
  bool IsArray() const { return kind == Kind::Array; }
  bool IsString() const { return kind == Kind::String; }
  // The member `key` of an object; a null value when absent.
  const Value& operator[](const std::string& key) const {
    // Static, because the returned reference must outlive the call. It has no fields itself, so
    // v["a"]["b"] is a null value even when "a" is absent.
    static const Value kNull;
    auto it = fields.find(key);
    return it == fields.end() ? kNull : it->second;
  }
  // Tells an absent key from one whose value is null, which operator[] cannot.
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
};

namespace detail {

class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  std::optional<Value> Document() {
    Value v;
    if (!value(v, 0)) return std::nullopt;
    skipSpace();
    // Refuses trailing text such as the 2 in "1 2".
    if (pos_ != in_.size()) return std::nullopt;
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Moves the cursor only on a full match, so the caller can try the next word. It does not look
  // at what follows: in "truex" the word matches, and the x is refused by whoever reads on.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Picks one to four bytes by the size of the code point. For example, 0x20AC takes the third
  // branch and gives E2 82 AC.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool hex4(std::uint32_t& cp) {
    // One check up front covers all four reads in the loop.
    if (pos_ + 4 > in_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = in_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') {
        cp |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  bool string(std::string& out) {
    if (pos_ >= in_.size() || in_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_++];
      if (c == '"') return true;
      // The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative
      // and refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            std::uint32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
            // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Each part that is begun needs a digit, so "-", "1." and "1e" fail. The text is kept
  // unconverted: 1.50 stays "1.50".
  bool number(std::string& out) {
    const size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    const size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      const size_t frac = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == frac) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      const size_t exp = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return false;
    }
    out = std::string(in_.substr(start, pos_ - start));
    return true;
  }

  bool value(Value& v, int depth) {
    // Bounds the recursion, and with it the stack. The root has depth 0, so a value inside 65
    // containers is refused.
    if (depth > 64) return false;
    skipSpace();
    if (pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Value::Kind::Object;
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        return true;
      }
      while (true) {
        skipSpace();
        std::string key;
        // After a comma a key is required, so {"a":1,} fails here on the closing brace.
        if (!string(key)) return false;
        skipSpace();
        if (pos_ >= in_.size() || in_[pos_++] != ':') return false;
        Value member;
        if (!value(member, depth + 1)) return false;
        if (!v.fields.emplace(std::move(key), std::move(member)).second) return false;
        skipSpace();
        if (pos_ >= in_.size()) return false;
        if (in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (in_[pos_++] != '}') return false;
        return true;
      }
    }
    if (c == '[') {
      ++pos_;
      v.kind = Value::Kind::Array;
      skipSpace();
      if (pos_ < in_.size() && in_[pos_] == ']') {
        ++pos_;
        return true;
      }
      while (true) {
        Value item;
        if (!value(item, depth + 1)) return false;
        v.items.push_back(std::move(item));
        skipSpace();
        if (pos_ >= in_.size()) return false;
        if (in_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (in_[pos_++] != ']') return false;
        return true;
      }
    }
    if (c == '"') {
      v.kind = Value::Kind::String;
      return string(v.text);
    }
    if (literal("true")) {
      v.kind = Value::Kind::Bool;
      v.boolean = true;
      return true;
    }
    if (literal("false")) {
      v.kind = Value::Kind::Bool;
      return true;
    }
    // Sets no kind, so it relies on the caller passing a fresh Value, whose kind is Null.
    if (literal("null")) return true;
    // Whatever matched nothing above ends here; number refuses it unless it starts with a digit or
    // a minus and a digit.
    v.kind = Value::Kind::Number;
    return number(v.text);
  }

  // Not owned: the text must outlive the parser. The Values hold their own strings and do not
  // depend on it.
  std::string_view in_;
  size_t pos_ = 0;
};

}  // namespace detail

// The value of a whole JSON text; nothing when the text is not JSON (a
// duplicate key in an object counts as malformed).
inline std::optional<Value> Parse(std::string_view text) { return detail::Parser(text).Document(); }

}  // namespace corvid::testjson
