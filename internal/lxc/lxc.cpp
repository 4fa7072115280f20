#include "internal/lxc/lxc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "internal/lxc/listing.h"
#include "internal/lxc/statfile.h"
#include "pkg/utils/file.h"
#include "pkg/utils/text.h"

namespace corvid::lxc {

const utils::Error ErrContainerNotFound("container not found");

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
constexpr std::string_view kListCommand = "lxc-ls";
constexpr std::string_view kCPUStatFile = "cpu.stat";
constexpr std::string_view kMemoryStatFile = "memory.stat";
constexpr std::string_view kIoStatFile = "io.stat";
constexpr std::string_view kCgroupStatFile = "cgroup.stat";

// Where a container's cgroup directory may sit below the root, tried in this
// order: named after the container (lxc.cgroup.dir.container = <name>), LXC 4
// and later's default "lxc.payload.<name>", and LXC 3's "lxc/<name>".
constexpr std::array<std::string_view, 3> kContainerDirPrefixes = {"", "lxc.payload.", "lxc/"};

// ---- Text helpers ----------------------------------------------------------

// Unicode white space, as the listing's output may use any of it.
bool isUnicodeSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= '\t' && cp <= '\r');
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool equalFoldAscii(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// ---- Number conversion -----------------------------------------------------

utils::Error syntaxError(std::string_view text) {
  return utils::Error("parse float " + utils::Quote(text) + ": invalid syntax");
}

utils::Error rangeError(std::string_view text) {
  return utils::Error("parse float " + utils::Quote(text) + ": value out of range");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct DecimalDigit {
  bool operator()(char c) const { return isDigit(c); }
};
struct HexDigit {
  bool operator()(char c) const {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
};

// The shape of a number's text, checked before conversion: mantissa digits
// around an optional point, and an optional exponent (saturated, as only its
// sign and rough size matter afterwards).
struct NumberShape {
  std::size_t intDigits = 0;
  std::size_t fracStart = 0;  // index of the first fraction digit
  std::size_t fracDigits = 0;
  bool hasExponent = false;
  std::int64_t exponent = 0;
};

// Checks `s` against digits[.digits][marker[sign]decimal digits] and fills
// `shape`. `digit` tells mantissa digits; the exponent is always decimal.
template <typename DigitTest>
bool scanNumber(std::string_view s, DigitTest digit, char marker, NumberShape& shape) {
  std::size_t p = 0;
  while (p < s.size() && digit(s[p])) ++p;
  shape.intDigits = p;
  if (p < s.size() && s[p] == '.') {
    ++p;
    shape.fracStart = p;
    while (p < s.size() && digit(s[p])) ++p;
    shape.fracDigits = p - shape.fracStart;
  }
  if (shape.intDigits + shape.fracDigits == 0) return false;
  if (p < s.size() && (s[p] == marker || s[p] == marker - 'a' + 'A')) {
    ++p;
    bool negative = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) negative = s[p++] == '-';
    const std::size_t start = p;
    std::int64_t e = 0;
    for (; p < s.size() && isDigit(s[p]); ++p) {
      if (e < 1'000'000'000) e = e * 10 + (s[p] - '0');
    }
    if (p == start) return false;
    shape.hasExponent = true;
    shape.exponent = negative ? -e : e;
  }
  return p == s.size();
}

// Tells overflow from underflow after the conversion reported a result out of
// range: the position of the leading non-zero mantissa digit plus the exponent
// (digits scaled by `digitWeight`, 1 for decimal and 4 bits for hexadecimal).
bool overflows(std::string_view mantissa, const NumberShape& shape, int digitWeight) {
  std::int64_t lead = 0;
  bool found = false;
  for (std::size_t i = 0; i < shape.intDigits && !found; ++i) {
    if (mantissa[i] != '0') {
      lead = static_cast<std::int64_t>(shape.intDigits - 1 - i) * digitWeight;
      found = true;
    }
  }
  for (std::size_t i = 0; i < shape.fracDigits && !found; ++i) {
    if (mantissa[shape.fracStart + i] != '0') {
      lead = -static_cast<std::int64_t>(i + 1) * digitWeight;
      found = true;
    }
  }
  return found && lead + shape.exponent > 0;
}

// The kernel's own form: a plain unsigned decimal of up to 20 digits. Every
// such value up to 2^64-1 is an exact integer, and converting that integer
// rounds to the nearest double just as converting the text would.
bool parsePlainCounter(std::string_view text, double& out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(n, 10u, &n) ||
        __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
      return false;  // beyond 2^64-1: the general path decides
    }
  }
  out = static_cast<double>(n);
  return true;
}

}  // namespace

utils::Error parseFloat64(std::string_view text, double& out) {
  out = 0;
  if (parsePlainCounter(text, out)) return {};
  std::string_view body = text;
  bool negative = false;
  bool signed_ = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  if (equalFoldAscii(body, "inf") || equalFoldAscii(body, "infinity")) {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return {};
  }
  if (!signed_ && equalFoldAscii(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }

  NumberShape shape;
  std::string_view digits;  // what std::from_chars reads
  std::chars_format format;
  int digitWeight;
  if (body.size() >= 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    digits = body.substr(2);
    // A hexadecimal mantissa needs its power-of-two exponent.
    if (!scanNumber(digits, HexDigit{}, 'p', shape) || !shape.hasExponent) {
      return syntaxError(text);
    }
    format = std::chars_format::hex;
    digitWeight = 4;
  } else {
    digits = body;
    if (!scanNumber(digits, DecimalDigit{}, 'e', shape)) return syntaxError(text);
    format = std::chars_format::general;
    digitWeight = 1;
  }

  double v = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, v, format);
  if (ec == std::errc::result_out_of_range) {
    if (overflows(digits, shape, digitWeight)) return rangeError(text);
    v = 0;  // too small for a subnormal: rounds to zero
  } else if (ec != std::errc() || ptr != end) {
    return syntaxError(text);
  }
  out = negative ? -v : v;
  return {};
}

bool IsSafeContainerName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  constexpr std::string_view kSlashOrNul("/\0", 2);
  return name.find_first_of(kSlashOrNul) == std::string_view::npos && utils::ValidUtf8(name) &&
         !utils::HasControlCharacter(name);
}

std::vector<std::string> splitContainerNames(std::string_view output) {
  std::vector<std::string> names;
  std::size_t start = 0;
  bool inName = false;
  for (std::size_t i = 0; i < output.size();) {
    char32_t cp;
    std::size_t n = utils::DecodeUtf8(output, i, cp);
    const bool space = n > 0 && isUnicodeSpace(cp);
    if (n == 0) n = 1;  // a stray byte belongs to a name
    if (space && inName) {
      names.emplace_back(output.substr(start, i - start));
      inName = false;
    } else if (!space && !inName) {
      start = i;
      inName = true;
    }
    i += n;
  }
  if (inName) names.emplace_back(output.substr(start));
  return names;
}

namespace {

// ---- File access -----------------------------------------------------------

utils::Error systemError(std::string_view op, std::string_view path, int err) {
  return utils::PathError(op, path, err);
}

// Cleans `path` lexically, in place: repeated slashes become one, "."
// elements go, ".." removes the element before it (and stays at the front of
// a relative path), and no slash trails.
void cleanPath(std::string& path) {
  if (path.empty()) {
    path = ".";
    return;
  }
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  const std::size_t base = out.size();  // ".." never climbs above this
  std::size_t dotdotFloor = base;       // kept leading ".." of a relative path
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    const std::string_view elem(path.data() + i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (out.size() > dotdotFloor) {
        std::size_t cut = out.rfind('/');
        cut = (cut == std::string::npos || cut < base) ? base : cut;
        out.resize(cut);
      } else if (!rooted) {
        if (out.size() > base) out += '/';
        out += "..";
        dotdotFloor = out.size();
      }
      continue;
    }
    if (out.size() > base) out += '/';
    out.append(elem);
  }
  if (out.empty()) out = ".";
  path = std::move(out);
}

}  // namespace

// ---- Lxc -------------------------------------------------------------------

Lxc::Lxc() : Lxc(std::string(kCgroupRoot), std::string(kListCommand)) {}

Lxc::Lxc(std::string cgroupRoot, std::string listCommand, std::chrono::milliseconds listTimeout)
    : cgroupRoot_(std::move(cgroupRoot)),
      listCommand_(std::move(listCommand)),
      listTimeout_(listTimeout) {
  if (cgroupRoot_.empty() || cgroupRoot_.back() != '/') cgroupRoot_ += '/';
}

Lxc NewLxc() { return Lxc{}; }

utils::Error Lxc::UpdateContainerNameAll(utils::Deadline deadline) {
  std::vector<std::string> names;
  if (auto err = getContainerNameAll(names, deadline)) return err;
  containerNames_ = std::move(names);
  return {};
}

utils::Error Lxc::getContainerNameAll(std::vector<std::string>& names, utils::Deadline deadline) {
  names.clear();
  if (auto err = RunListing(listCommand_, listTimeout_, deadline, buffer_)) return err;
  names = splitContainerNames(buffer_);
  buffer_.clear();
  return {};
}

bool Lxc::containerExists(std::string_view name) {
  foundName_.clear();
  if (!IsSafeContainerName(name)) return false;
  // The plain name comes first, so a host laid out that way pays one query.
  for (std::string_view prefix : kContainerDirPrefixes) {
    path_.assign(cgroupRoot_).append(prefix).append(name);
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      foundName_.assign(name);
      foundPrefix_ = prefix;
      return true;
    }
  }
  return false;
}

utils::Error Lxc::getStatFilePath(std::string_view name, std::string_view file,
                                  std::string& path) const {
  if (!IsSafeContainerName(name)) return ErrContainerNotFound;
  const std::string_view prefix = name == foundName_ ? foundPrefix_ : std::string_view();
  path.assign(cgroupRoot_).append("/").append(prefix).append(name).append("/").append(file);
  cleanPath(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    utils::Error e = systemError("stat", path, err);
    path.clear();
    return e;
  }
  return {};
}

utils::Error Lxc::readStatFile(std::string_view name, std::string_view file,
                               std::string_view& content) {
  content = {};
  if (auto err = getStatFilePath(name, file, path_)) return err;
  std::size_t size = 0;
  if (auto err = ReadStatFile(path_, buffer_, size)) return err;
  content = std::string_view(buffer_.data(), size);
  return {};
}

utils::Error Lxc::getCPUStatFilePath(std::string_view name, std::string& path) const {
  return getStatFilePath(name, kCPUStatFile, path);
}
utils::Error Lxc::getMemoryStatFilePath(std::string_view name, std::string& path) const {
  return getStatFilePath(name, kMemoryStatFile, path);
}
utils::Error Lxc::getIoStatFilePath(std::string_view name, std::string& path) const {
  return getStatFilePath(name, kIoStatFile, path);
}
utils::Error Lxc::getCgroupStatFilePath(std::string_view name, std::string& path) const {
  return getStatFilePath(name, kCgroupStatFile, path);
}

utils::Error Lxc::readCPUStatFile(std::string_view name, std::string_view& content) {
  return readStatFile(name, kCPUStatFile, content);
}
utils::Error Lxc::readMemoryStatFile(std::string_view name, std::string_view& content) {
  return readStatFile(name, kMemoryStatFile, content);
}
utils::Error Lxc::readIoStatFile(std::string_view name, std::string_view& content) {
  return readStatFile(name, kIoStatFile, content);
}
utils::Error Lxc::readCgroupStatFile(std::string_view name, std::string_view& content) {
  return readStatFile(name, kCgroupStatFile, content);
}

utils::Error Lxc::GetCPUStat(std::string_view name, CPUStat& out) {
  out = CPUStat{};
  if (!containerExists(name)) return ErrContainerNotFound;
  std::string_view content;
  if (auto err = readCPUStatFile(name, content)) return err;
  return parseCPUStat(content, out);
}

utils::Error Lxc::GetMemoryStat(std::string_view name, MemoryStat& out) {
  out = MemoryStat{};
  if (!containerExists(name)) return ErrContainerNotFound;
  std::string_view content;
  if (auto err = readMemoryStatFile(name, content)) return err;
  return parseMemoryStat(content, out);
}

utils::Error Lxc::GetIoStat(std::string_view name, IoStat& out) {
  out = IoStat{};
  if (!containerExists(name)) return ErrContainerNotFound;
  std::string_view content;
  if (auto err = readIoStatFile(name, content)) return err;
  return parseIoStat(content, out);
}

utils::Error Lxc::GetCgroupStat(std::string_view name, CgroupStat& out) {
  out = CgroupStat{};
  if (!containerExists(name)) return ErrContainerNotFound;
  std::string_view content;
  if (auto err = readCgroupStatFile(name, content)) return err;
  return parseCgroupStat(content, out);
}

}  // namespace corvid::lxc
