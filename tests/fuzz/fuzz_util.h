#pragma once

// Checks shared by the fuzz targets: a slow, obvious reading of the same
// formats to compare the parsers with, and a crash on any difference.

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lxc/lxc.h"
#include "internal/lxc/names.h"
#include "internal/lxc/statline.h"

namespace corvid::lxc::fuzz {

inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

template <typename Record>
auto fieldsOf(const Record& r) {
  return std::bit_cast<std::array<double, sizeof(Record) / sizeof(double)>>(r);
}

template <typename Record>
bool allZero(const Record& r) {
  for (double v : fieldsOf(r)) {
    if (v != 0) return false;
  }
  return true;
}

inline bool sameValue(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<unsigned long long>(a) == std::bit_cast<unsigned long long>(b);
}

inline bool asciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : line) {
    if (asciiSpace(c)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

inline std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The "key value" reading: only lines whose first field is a wanted key are
// looked at; each must have two fields and a number, and the first line of
// each key counts. Gives the error text ("" on success) and the values
// found, by key.
struct Keyed {
  std::string err;
  std::map<std::string, double> found;
};

inline Keyed referenceKeyed(std::string_view text, const std::vector<std::string>& wanted,
                            const std::string& lineFormatError) {
  Keyed r;
  text = trim(text);
  if (text.empty()) return r;
  for (const std::string& line : lines(text)) {
    const auto f = fields(line);
    bool want = false;
    for (const auto& k : wanted) want = want || (!f.empty() && k == f[0]);
    if (!want) continue;
    if (f.size() != 2) {
      r.err = lineFormatError;
      r.found.clear();
      return r;
    }
    double v = 0;
    if (utils::Error e = parseFloat64(f[1], v)) {
      r.err = e.Message();
      r.found.clear();
      return r;
    }
    if (r.found.count(f[0]) == 0) r.found[f[0]] = v;
  }
  return r;
}

}  // namespace corvid::lxc::fuzz
