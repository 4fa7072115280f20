#pragma once

// What the text format must escape in a label value.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvid::prom {

// True when one of the eight bytes of `w` equals `c`.
constexpr bool HasByte(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (0x0101010101010101ULL * c);
  return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
}

// True when `s` holds nothing to escape in a label value: no backslash, line
// feed or double quote. Looks at eight bytes at a time.
inline bool PlainLabelValue(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (HasByte(w, '\\') || HasByte(w, '\n') || HasByte(w, '"')) return false;
  }
  for (; i < s.size(); ++i) {
    if (s[i] == '\\' || s[i] == '\n' || s[i] == '"') return false;
  }
  return true;
}

}  // namespace corvid::prom
