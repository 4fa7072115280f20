/*
 * Finds the directory entries whose config is a regular file and reads lxc.start.auto from one
 * such config. ListDefinedContainers opens the lxcpath and leaves that descriptor in the result;
 * ReadStartAuto resolves names against it, so the listing has to come first. Each name is kept
 * with the stat fields of its config, which SameConfigStat and SettledBefore compare to tell
 * whether an earlier read still stands.
 */
#include "internal/lxc/container_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "internal/lxc/statfile.h"
#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

constexpr std::string_view kStartAuto = "lxc.start.auto";

// LXC's value: blanks trimmed, then one pair of matching quotes removed.
std::string_view configValue(std::string_view value) {
  value = utils::TrimSpace(value);
  // The size check keeps a lone quote from matching itself. Blanks inside the quotes stay, so "1"
  // in quotes gives 1, but " 1" in quotes keeps its blank and is refused later.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// 0 or 1 in decimal digits ("01" is 1), as LXC reads lxc.start.auto; an
// empty value clears it.
bool startAutoValue(std::string_view value, bool& on) {
  if (value.empty()) {
    on = false;
    return true;
  }
  // Leading zeros are dropped before the comparison: "001" leaves "1", "00" has no other digit and
  // counts as "0", and "10" stays "10" and is refused.
  const std::size_t first = value.find_first_not_of('0');
  if (value.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const std::string_view digits =
      first == std::string_view::npos ? std::string_view("0") : value.substr(first);
  if (digits != "0" && digits != "1") return false;
  on = digits == "1";
  return true;
}

// Whether the entry `name` of the open lxcpath `dir` is a container; `err`
// is set for a query that failed for another reason than the config's
// absence.
bool definesContainer(int dir, const std::string& lxcpath, const char* name, struct stat& st,
                      utils::Error& err) {
  const std::string config = std::string(name) + "/config";
  if (::fstatat(dir, config.c_str(), &st, 0) == 0) return S_ISREG(st.st_mode);
  // These errors mean that no config can be reached under this entry, such as a dangling or
  // looping link, so it is skipped. Other errors leave the answer unknown and end the listing.
  switch (errno) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return false;
    default:
      err = utils::PathError("stat", lxcpath + "/" + config, errno);
      return false;
  }
}

// Keeps name + "/config" exactly one level below the lxcpath.
bool validName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

ConfigStat ConfigStatOf(const struct stat& st) {
  ConfigStat c;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  c.size = st.st_size;
  c.mtim = st.st_mtim;
  c.ctim = st.st_ctim;
  return c;
}

bool SameConfigStat(const ConfigStat& a, const ConfigStat& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && sameTime(a.mtim, b.mtim) &&
         sameTime(a.ctim, b.ctim);
}

bool SettledBefore(const ConfigStat& st, const struct timespec& moment) {
  // ctim + kSettledSeconds <= moment
  const time_t sec = st.ctim.tv_sec + kSettledSeconds;
  // With a change time of 10.5 s, a moment of 12.5 s is settled and 12.4 s is not.
  return sec < moment.tv_sec || (sec == moment.tv_sec && st.ctim.tv_nsec <= moment.tv_nsec);
}

utils::Error parseStartAuto(std::string_view config, bool& startAuto) {
  startAuto = false;
  // Collects the value apart from `startAuto`, so a bad line after a valid "1" still leaves the
  // caller with false.
  bool on = false;
  std::size_t number = 0;
  for (std::size_t pos = 0; pos < config.size();) {
    const std::string_view line = utils::TrimSpace(statline::nextLine(config, pos));
    // Counted before blank and comment lines are skipped, so the error gives the line's place in
    // the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || utils::TrimSpace(line.substr(0, eq)) != kStartAuto) {
      continue;
    }
    const std::string_view value = configValue(line.substr(eq + 1));
    if (!startAutoValue(value, on)) {
      return utils::Error("line " + std::to_string(number) + ": invalid lxc.start.auto value \"" +
                          std::string(value) + "\"");
    }
  }
  startAuto = on;
  return {};
}

utils::Error ListDefinedContainers(const std::string& lxcpath, DefinedContainers& out) {
  out.lxcpath = lxcpath;
  out.names.clear();
  out.configs.clear();
  out.dir = utils::UniqueFd(::open(lxcpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir.valid()) {
    // Saved at once, since building the error text may change errno.
    const int err = errno;
    utils::Error e = utils::PathError("lxcpath", lxcpath, err);
    if (err == ENOENT) return utils::Error(utils::ErrorCode::kNotFound, e.Message());
    return e;
  }
  // The listing's own descriptor: closedir closes it, the kept one stays.
  const int listFd = ::openat(out.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return utils::PathError("open", lxcpath, errno);
  const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listFd), ::closedir);
  if (!entries) {
    // A failed fdopendir leaves the descriptor with the caller, and closing it could overwrite
    // errno.
    const int err = errno;
    ::close(listFd);
    return utils::PathError("open", lxcpath, err);
  }
  utils::Error err;
  // Pairs keep each name with its config through the sort; `out` is filled only after the whole
  // directory was read.
  std::vector<std::pair<std::string, ConfigStat>> found;
  for (;;) {
    // readdir returns null both at the end and on an error; only a cleared errno tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) {
      if (errno != 0) err = utils::PathError("read", lxcpath, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only a directory, or what may lead to one, can hold a config.
    if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
      continue;
    }
    struct stat st;
    if (definesContainer(out.dir.get(), lxcpath, entry->d_name, st, err)) {
      found.emplace_back(name, ConfigStatOf(st));
    }
    if (err) break;
  }
  if (err) return err;
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.names.reserve(found.size());
  out.configs.reserve(found.size());
  for (auto& [name, config] : found) {
    out.names.push_back(std::move(name));
    out.configs.push_back(config);
  }
  return {};
}

utils::Error ReadStartAuto(const DefinedContainers& lxcpath, std::string_view name,
                           std::string& buffer, bool& startAuto) {
  startAuto = false;
  const std::string below = std::string(name) + "/config";
  const std::string full = lxcpath.lxcpath + "/" + below;
  // Checked before the read, so a name with a slash, or "..", opens nothing.
  if (!validName(name)) return utils::Error("read " + full + ": not a container name");
  std::size_t size = 0;
  const StatFilePath path{lxcpath.dir.get(), below.c_str(), full};
  if (auto err = ReadStatFile(path, buffer, size)) return err;
  // Parses just the `size` bytes this read gave, as the reused buffer may be longer.
  if (auto err = parseStartAuto(std::string_view(buffer.data(), size), startAuto)) {
    return err.Wrap(full + ": ");
  }
  return {};
}

}  // namespace corvid::lxc
