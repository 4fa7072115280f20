#pragma once

// Shared pieces of the "key value" statistics files (cpu.stat, memory.stat,
// cgroup.stat) and of io.stat: white space, fields and a fast key lookup.
// Everything works on views of the caller's buffer and never allocates.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "pkg/utils/ascii.h"
#include "pkg/utils/error.h"
#include "pkg/utils/number.h"

namespace corvid::lxc {

// parseFloat64 for every text but the kernel's plain counters.
utils::Error parseOtherFloat64(std::string_view text, double& out);

// Converts a statistics value: the whole text to the nearest double, as
// utils::ReadFloat with hexadecimal numbers and without a signed nan. Integers
// up to 2^64-1 convert without error. Fails with `parse float "TEXT": invalid
// syntax` or `...: value out of range`, leaving `out` 0. Inline for the plain
// counters that make up nearly every file.
inline utils::Error parseFloat64(std::string_view text, double& out) {
  if (utils::ReadPlainCounter(text, out)) return {};
  return parseOtherFloat64(text, out);
}

}  // namespace corvid::lxc

// Element makers for the key and field arrays of a record's X(key, field, ...)
// list; the member maker names the fields of a `Record` alias in scope.
#define CORVID_STAT_KEY(key, field, ...) std::string_view(key),
#define CORVID_STAT_MEMBER(key, field, ...) &Record::field,

namespace corvid::lxc::statline {

// True when the `n` bytes at `a` and at `b` are the same. Keys are short:
// compared a word at a time in place, the last word overlapping the one
// before, where a call to memcmp would cost more than the comparison.
constexpr bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (std::is_constant_evaluated()) return std::string_view(a, n) == std::string_view(b, n);
  const auto load8 = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
  };
  if (n >= 8) {
    for (std::size_t k = 0; k + 8 < n; k += 8) {
      if (load8(a + k) != load8(b + k)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// The next white-space-separated field of `s` at or after `pos` (empty when
// there is none); `pos` moves past it.
constexpr std::string_view nextField(std::string_view s, std::size_t& pos) {
  while (pos < s.size() && utils::IsSpace(s[pos])) ++pos;
  const std::size_t start = pos;
  if (!std::is_constant_evaluated()) {
    // Every white-space byte is below '!': eight bytes at a time pass while
    // none is. The lowest flagged byte is exact (a borrow runs only upward
    // from a byte that is flagged itself); a control byte that is no white
    // space is part of the field, and the scan goes on after it.
    while (pos + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + pos, 8);
      const std::uint64_t low = (w - 0x2121212121212121ULL) & ~w & 0x8080808080808080ULL;
      if (low == 0) {
        pos += 8;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        pos += static_cast<std::size_t>(std::countr_zero(low)) / 8;
        if (utils::IsSpace(s[pos])) return s.substr(start, pos - start);
        ++pos;
      } else {
        break;
      }
    }
  }
  while (pos < s.size() && !utils::IsSpace(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

// The next line of `s` starting at `pos`, without its line feed; `pos` moves
// past the line feed. Only "\n" ends a line.
constexpr std::string_view nextLine(std::string_view s, std::size_t& pos) {
  const std::size_t start = pos;
  const std::size_t end = s.find('\n', start);
  if (end == std::string_view::npos) {
    pos = s.size() + 1;
    return s.substr(start);
  }
  pos = end + 1;
  return s.substr(start, end - start);
}

// True when `line` holds exactly two fields; they go to `key` and `value`.
constexpr bool splitKeyValue(std::string_view line, std::string_view& key,
                             std::string_view& value) {
  std::size_t pos = 0;
  key = nextField(line, pos);
  value = nextField(line, pos);
  if (value.empty()) return false;
  std::size_t rest = pos;
  return nextField(line, rest).empty();
}

// A fixed set of keys looked up by exact match. Keys are grouped by length, so
// a lookup compares against the few keys of the same length only.
template <std::size_t N>
class KeyTable {
 public:
  static constexpr std::size_t kMaxKeyLen = 40;
  static_assert(N > 0 && N < 255);

  constexpr explicit KeyTable(const std::array<std::string_view, N>& keys) : keys_(keys) {
    std::size_t n = 0;
    for (std::size_t len = 0; len <= kMaxKeyLen; ++len) {
      start_[len] = static_cast<std::uint8_t>(n);
      for (std::size_t i = 0; i < N; ++i) {
        if (keys[i].size() != len) continue;
        sorted_[n] = keys[i];
        index_[n] = static_cast<std::uint8_t>(i);
        ++n;
      }
    }
    start_[kMaxKeyLen + 1] = static_cast<std::uint8_t>(n);
    // Every key must have a slot (none longer than kMaxKeyLen) and be unique.
    if (n != N) throw "key longer than KeyTable::kMaxKeyLen";
    for (std::size_t i = 0; i < N; ++i) {
      for (std::size_t j = i + 1; j < N; ++j) {
        if (keys[i] == keys[j]) throw "duplicate key in KeyTable";
      }
    }
  }

  // True when `line` begins with key number `i` and white space after it.
  // The kernel writes its keys in a fixed order, so the key after the last
  // one found is worth trying first.
  constexpr bool StartsWith(std::string_view line, std::size_t i) const {
    if (i >= N) return false;
    const std::string_view key = keys_[i];
    return !key.empty() && line.size() > key.size() && utils::IsSpace(line[key.size()]) &&
           sameBytes(line.data(), key.data(), key.size());
  }
  constexpr std::string_view Key(std::size_t i) const { return keys_[i]; }
  // The key's position in the constructor's list, or -1.
  constexpr int find(std::string_view key) const {
    if (key.size() > kMaxKeyLen) return -1;
    for (std::size_t i = start_[key.size()]; i < start_[key.size() + 1]; ++i) {
      if (sameBytes(sorted_[i].data(), key.data(), key.size())) return index_[i];
    }
    return -1;
  }

 private:
  std::array<std::string_view, N> keys_{};
  std::array<std::string_view, N> sorted_{};
  std::array<std::uint8_t, N> index_{};
  std::array<std::uint8_t, kMaxKeyLen + 2> start_{};
};

// A record's field list and key lookup, built from its X(key, field) list:
// members[i] is the field of the i-th key, which table.find gives.
template <typename Record, std::size_t N>
struct Fields {
  static_assert(sizeof(Record) == N * sizeof(double), "every field of the record is listed");
  static constexpr std::size_t kCount = N;

  constexpr Fields(const std::array<std::string_view, N>& keys,
                   const std::array<double Record::*, N>& fields)
      : members(fields), table(keys) {}

  std::array<double Record::*, N> members;
  KeyTable<N> table;
};

using LineParser = utils::Error (*)(std::string_view line, std::string_view& key,
                                    std::string_view& value);

// True when the line of `text` at `pos` is in the kernel's own form: `key`,
// blanks and a plain counter (utils::ReadPlainCounter) up to the line feed or
// the end of `text`. The counter goes to `value` and `pos` moves past the
// line: one pass, where the general path splits the line and reads its
// fields again. Any other line is left to that path.
inline bool readCounterLine(std::string_view text, std::size_t& pos, std::string_view key,
                            double& value) {
  std::size_t p = pos + key.size();
  if (key.empty() || p >= text.size() || text[p] != ' ' ||
      !sameBytes(text.data() + pos, key.data(), key.size())) {
    return false;
  }
  while (++p < text.size() && text[p] == ' ') {
  }
  double v = 0;
  const std::size_t digits = utils::ReadCounterPrefix(text.substr(p), v);
  p += digits;
  if (digits == 0 || (p < text.size() && text[p] != '\n')) return false;
  value = v;
  pos = p + 1;
  return true;
}

// Parses a "key value" file: the trimmed text split at line feeds. Only the
// lines whose first field is one of `keys` are looked at: each goes through
// `parseLine` (exactly two fields) and its value is converted, so a bad line
// under a key of the record fails the parse. The first line of a key sets
// values[i] and found[i]. Lines under other keys, blank lines and stray words
// are skipped unread, as a newer kernel may write anything there. On error
// `values` and `found` hold partial results; the caller drops them.
template <std::size_t N>
utils::Error parseKeyed(std::string_view text, const KeyTable<N>& keys, LineParser parseLine,
                        std::array<double, N>& values, std::array<bool, N>& found) {
  values.fill(0);
  found.fill(false);
  text = utils::TrimSpace(text);
  if (text.empty()) return {};
  std::size_t pos = 0;
  std::size_t next = 0;
  while (pos <= text.size()) {
    double v = 0;
    if (next < N && readCounterLine(text, pos, keys.Key(next), v)) {
      if (!found[next]) {
        values[next] = v;
        found[next] = true;
      }
      ++next;
      continue;
    }
    const std::string_view line = nextLine(text, pos);
    std::size_t fieldPos = 0;
    int i = -1;
    if (keys.StartsWith(line, next)) {
      // The key that comes next in the kernel's order, followed by white
      // space: found without scanning the key.
      i = static_cast<int>(next);
      fieldPos = keys.Key(next).size();
    } else {
      i = keys.find(nextField(line, fieldPos));
    }
    if (i < 0) continue;
    next = static_cast<std::size_t>(i) + 1;
    // The key is the line's first field: its value and the end of the line
    // follow from where it stopped. Only a line that is not exactly two
    // fields goes to `parseLine`, for its error.
    std::string_view key, value = nextField(line, fieldPos);
    if (value.empty() || !nextField(line, fieldPos).empty()) {
      if (auto err = parseLine(line, key, value)) return err;
    }
    if (auto err = parseFloat64(value, v)) return err;
    if (found[i]) continue;
    values[i] = v;
    found[i] = true;
  }
  return {};
}

// Copies values[i] into the record field fields[i].
template <typename Record, std::size_t N>
void fill(Record& out, const std::array<double Record::*, N>& fields,
          const std::array<double, N>& values) {
  for (std::size_t i = 0; i < N; ++i) out.*fields[i] = values[i];
}

// Appends the record's fields as "{v1 v2 ...}".
template <typename Record, std::size_t N>
void appendRecord(std::string& out, const Record& stat,
                  const std::array<double Record::*, N>& fields) {
  out += '{';
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ' ';
    utils::AppendFloat(out, stat.*fields[i]);
  }
  out += '}';
}

}  // namespace corvid::lxc::statline
