/*
 * Decodes UTF-8 one sequence at a time and builds validation and message quoting on that.
 * ValidUtf8 stops at the first 0 from DecodeUtf8, while AppendMessageQuoted turns a 0 into an
 * escape for one byte and goes on. HasControlCharacter scans the raw bytes without decoding.
 * Nothing is kept between calls.
 */
#include "pkg/utils/text.h"

#include <cstdint>
#include <cstring>

namespace corvid::utils {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080;

void appendHex(std::string& out, unsigned char b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

constexpr bool isC1Control(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }

void appendC1(std::string& out, char32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\u00";
  out += kDigits[cp >> 4];
  out += kDigits[cp & 0xF];
}

}  // namespace

// Takes the payload bits of the lead byte, then shifts in six more from each continuation byte. E2
// 82 AC starts with 0x2, becomes 0x82, then 0x20AC. On a 0 return `cp` may be unset or half built,
// so test the length first.
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n = 0;
  // Overlong forms, surrogates and code points beyond U+10FFFF show in the
  // lead byte or in the range of the second byte.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would
    // be an overlong form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // With `i` below the size the subtraction cannot wrap, and passing this test keeps the reads
  // below inside the text.
  if (s.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  return n;
}

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Most texts are ASCII: pass over eight such bytes at a time.
    if (s.size() - i >= 8) {
      std::uint64_t word;
      // Copied because the address may not be aligned for a 64-bit read. The mask is the same in
      // each byte, so byte order does not matter.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool HasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// `s` must not view `out` itself, since appending may move the buffer it points into.
void AppendMessageQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char32_t cp;
      const std::size_t n = DecodeUtf8(s, i, cp);
      if (n == 0) {
        appendHex(out, b);
        // Steps over one byte only, so what follows is judged afresh: in E2 82 22 the first two
        // become \xe2 and \x82, and the double quote still gets its backslash.
        ++i;
      } else if (isC1Control(cp)) {
        appendC1(out, cp);
        i += n;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          appendHex(out, b);
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendMessageQuoted(out, s);
  return out;
}

}  // namespace corvid::utils
