#include "internal/lxc/lxc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

#include "pkg/utils/file.h"
#include "pkg/utils/text.h"

extern char** environ;

namespace corvid::lxc {

const utils::Error ErrContainerNotFound("container not found");

namespace {

constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup/";
constexpr std::string_view kListCommand = "lxc-ls";
constexpr const char* kListArgument = "--running";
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

// Reads the whole file at `path` into `buffer`. Files of the cgroup file
// system report no useful size, so this reads until end of file.
// Reads the whole file into `buffer`, which only ever grows: its bytes
// beyond `size` are left over from earlier reads, so no read pays for
// zero-filling it again.
utils::Error readWholeFile(const std::string& path, std::string& buffer, std::size_t& size) {
  size = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  for (;;) {
    if (buffer.size() - size < 4096) buffer.resize(std::max<std::size_t>(8192, buffer.size() * 2));
    const ssize_t n = ::read(fd, buffer.data() + size, buffer.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      size = 0;
      return systemError("read", path, err);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// ---- Listing ---------------------------------------------------------------

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds `command` as a shell would on PATH (an empty entry is the current
// directory), except that a match only reachable through a relative entry is
// refused: the program run must not depend on the working directory. A
// command with a "/" is taken as it is.
utils::Error lookPath(const std::string& command, std::string& found) {
  if (command.find('/') != std::string::npos) {
    if (!isExecutableFile(command)) {
      return utils::Error(command + ": not an executable file");
    }
    found = command;
    return {};
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env == nullptr ? std::string_view() : std::string_view(env);
  std::string relativeMatch;
  std::size_t pos = 0;
  while (!path.empty() && pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(pos, end - pos));
    pos = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    if (!isExecutableFile(candidate)) continue;
    if (dir.front() == '/') {
      found = std::move(candidate);
      return {};
    }
    if (relativeMatch.empty()) relativeMatch = std::move(candidate);
  }
  if (!relativeMatch.empty()) {
    return utils::Error(command + ": found only through a relative PATH entry (" + relativeMatch +
                        "), refused");
  }
  return utils::Error(command + ": executable file not found in $PATH");
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Waits for `pid` without blocking; true once it has been reaped, or when
// waiting fails (`waitErr` set: the status is lost, e.g. SIGCHLD ignored).
bool reapNow(pid_t pid, int& status, int& waitErr) {
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    waitErr = errno;
    return true;
  }
}

void reapBlocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts `program` with the one argument, stdin and stderr on /dev/null and
// stdout on `outFd`. The child gets no other descriptor of ours, an empty
// signal mask and the default action for the signals this process handles
// or ignores.
int spawnChild(const std::string& program, const std::string& argv0, int outFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &empty);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) {
    char* const argv[] = {const_cast<char*>(argv0.c_str()), const_cast<char*>(kListArgument),
                          nullptr};
    err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// Runs `program` and collects its standard output into `out` while it runs.
// The run must end (output closed and child exited) within `timeout`, else
// the child is killed. The child is always reaped.
utils::Error runListing(const std::string& program, const std::string& name,
                        std::chrono::milliseconds timeout, std::string& out) {
  out.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe for", name, errno);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  pid_t pid = 0;
  const int spawnErr = spawnChild(program, name, fds[1], pid);
  ::close(fds[1]);
  if (spawnErr != 0) {
    ::close(fds[0]);
    return systemError("start", program, spawnErr);
  }
  // Readable once the child has exited, so waiting for the exit after the
  // output closed needs no sleeping; without it (before Linux 5.3) the loop
  // below checks again after short pauses.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  int status = 0;
  bool exited = false;
  bool outputOpen = true;
  int readErr = 0;
  int waitErr = 0;
  int pause = 1;  // ms between exit checks once the output has closed
  while (outputOpen || !exited) {
    if (!exited) exited = reapNow(pid, status, waitErr);
    if (!outputOpen && exited) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!outputOpen && pidfd >= 0) {
      pollfd exited{pidfd, POLLIN, 0};
      ::poll(&exited, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
      continue;
    }
    if (!outputOpen) {
      // The child closed its output but has not exited yet: check again soon.
      ::poll(nullptr, 0, static_cast<int>(std::min<std::int64_t>(pause, left.count())));
      pause = std::min(pause * 2, 20);
      continue;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      readErr = errno;
      break;
    }
    if (ready <= 0) continue;
    for (;;) {
      constexpr std::size_t kChunk = 64 * 1024;
      const std::size_t size = out.size();
      out.resize(size + kChunk);
      const ssize_t n = ::read(fds[0], out.data() + size, kChunk);
      out.resize(size + static_cast<std::size_t>(n > 0 ? n : 0));
      if (n > 0) continue;
      if (n == 0) {
        outputOpen = false;
      } else if (errno != EAGAIN && errno != EINTR) {
        readErr = errno;
      }
      break;
    }
    if (readErr != 0) break;
  }
  ::close(fds[0]);
  if (pidfd >= 0) ::close(pidfd);

  if (!exited) {
    ::kill(pid, SIGKILL);
    reapBlocking(pid, status);
    out.clear();
    if (readErr != 0) return systemError("read output of", name, readErr);
    return utils::Error(name + ": no exit after " + durationText(timeout) + ", killed");
  }
  if (readErr != 0 || waitErr != 0) {
    out.clear();
    if (readErr != 0) return systemError("read output of", name, readErr);
    return systemError("wait for", name, waitErr);
  }
  if (outputOpen) {
    // Exited, but something it started still holds the output open.
    out.clear();
    return utils::Error(name + ": output still open after " + durationText(timeout));
  }
  if (WIFSIGNALED(status)) {
    out.clear();
    const char* sig = sigabbrev_np(WTERMSIG(status));
    return utils::Error(
        name + ": killed by signal " +
        (sig != nullptr ? std::string("SIG") + sig : std::to_string(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out.clear();
    return utils::Error(name + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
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

void Lxc::UpdateContainerNameAll() {
  std::vector<std::string> names;
  if (getContainerNameAll(names)) return;
  containerNames_ = std::move(names);
}

utils::Error Lxc::getContainerNameAll(std::vector<std::string>& names) {
  names.clear();
  std::string program;
  if (auto err = lookPath(listCommand_, program)) return err;
  if (auto err = runListing(program, listCommand_, listTimeout_, buffer_)) return err;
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
  if (auto err = readWholeFile(path_, buffer_, size)) return err;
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
