// The file-system and process work of one scrape, and nothing else. No
// parsing, no metric model, no encoding, no HTTP. Two shapes:
//
//  - the floor: one run of the container listing per collector (four), and
//    for each listed container and each of the collector's files a status
//    query of the container directory, one of the file and a whole read of
//    the file;
//  - the limit (--limit): the least any exporter of these files must ask of
//    the kernel: one run of the listing, then per container one open of its
//    directory and, per file, one open relative to it, a whole read and a
//    close;
//  - the limit with the container's view (--limit --view LXCPATH, the
//    option repeated for each lxcpath): the limit's reads and those of the
//    state, network and filesystem groups, as few as any exporter must make
//    them. Once per round: btime from /proc/stat, the status of
//    /proc/self/ns/net, and the listing of each lxcpath's directory with,
//    for each entry, a status query of its config and, when that is a regular
//    file, a read of it. Per listed container: its init, the first PID of
//    its directory's cgroup.procs whose /proc/PID/status ends NSpid with 1
//    (the next ones, then those of init.scope, ns and ns/init.scope, where
//    that one is not); /proc/PID/stat; the directory's cgroup.events; the
//    status of /proc/PID/ns/net; /proc/PID/net/dev read until a read gives
//    nothing (it comes a page at a time); statvfs of /proc/PID/root/. The
//    kernel makes a cgroup or /proc record file whole at its first read, so
//    a short read ends those (and a regular file of the fixture) without
//    the empty read that would confirm it.
//
// Run it with the fixture tree bound over /sys/fs/cgroup and the listing
// program first on PATH, as the exporter runs.
//
//   corvid_scrape_floor [--limit]           one round per line read on
//                                           standard input; each answers one
//                                           line
//   corvid_scrape_floor [--limit] --reps K  K rounds, then the median
//   corvid_scrape_floor --limit --threads 2 the limit's containers read by two
//                                           threads, half each
//   corvid_scrape_floor --lxcpath DIR ...   lists DIR's containers
//                                           (lxc-ls -P DIR)
//   corvid_scrape_floor --ask lxc-ls ...    a container in no fixed place
//                                           found with lxc-ls -f -F NAME,PID
//                                           --running once a round, not by
//                                           asking their monitors through
//                                           liblxc, four at a time
//   corvid_scrape_floor --limit --view DIR  the limit with the container's
//                                           view, DIR the lxcpath whose
//                                           defined containers it reads
//   corvid_scrape_floor --groups ...        also the files of the optional
//                                           groups (limits, events, pressure:
//                                           fifteen more per container; three
//                                           more listings for the floor)
//
// Both shapes also read, once per round, what /sys/dev/block tells of each
// distinct device that the io.stat files name, as the I/O sum needs it: the
// device's directory, its uevent, its holders and those of its partitions.
//
// Each round prints "<nanoseconds> <files read> <bytes read>". A file that is
// not there (a real cgroup without the controller that writes it) is tried,
// as an exporter would try it, and not counted.

#include <dirent.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr std::string_view kDefaultRoot = "/sys/fs/cgroup/";
// The files each collector reads, in the collectors' order: cgroup, CPU,
// I/O, memory, then the optional groups limits, events and pressure.
const std::vector<std::vector<std::string_view>> kDefaultCollectors = {
    {"cgroup.stat"}, {"cpu.stat"}, {"io.stat"}, {"memory.stat"}};
const std::vector<std::vector<std::string_view>> kGroupCollectors = {
    {"memory.current", "memory.peak", "memory.max", "memory.high", "memory.swap.current",
     "memory.swap.max", "cpu.max", "cpu.weight", "pids.current", "pids.max", "io.max"},
    {"memory.events"},
    {"cpu.pressure", "memory.pressure", "io.pressure"}};

[[noreturn]] void die(const char* what, int err) {
  std::fprintf(stderr, "corvid_scrape_floor: %s: %s\n", what, std::strerror(err));
  std::exit(1);
}

// The lxcpath given with --lxcpath, passed to lxc-ls as -P; empty for LXC's
// default one.
std::string gLxcPath;
// --ask lxc-ls: a container in no fixed place is found with lxc-ls -f rather
// than asked of its monitor through liblxc.
bool gAskLxcLs = false;

// Runs "lxc-ls --running" from PATH (with `ask`, "lxc-ls -f -F NAME,PID
// --running") with standard input and error on the null device and collects
// its standard output into `out`.
void runListing(std::string& out, bool ask = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "lxc-ls";
  char arg1[] = "--running";
  char f[] = "-f", F[] = "-F", format[] = "NAME,PID";
  char P[] = "-P";
  char* path = gLxcPath.data();
  char* const plain[] = {arg0, arg1, nullptr};
  char* const asking[] = {arg0, f, F, format, arg1, nullptr};
  char* const plainAt[] = {arg0, P, path, arg1, nullptr};
  char* const askingAt[] = {arg0, P, path, f, F, format, arg1, nullptr};
  char* const* argv = gLxcPath.empty() ? (ask ? asking : plain) : (ask ? askingAt : plainAt);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "lxc-ls", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) die("spawn lxc-ls", err);

  out.clear();
  std::size_t size = 0;
  for (;;) {
    if (out.size() - size < 16384) out.resize(size + 65536);
    const ssize_t n = ::read(fds[0], out.data() + size, out.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die("read lxc-ls output", errno);
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  out.resize(size);
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "corvid_scrape_floor: lxc-ls failed\n");
    std::exit(1);
  }
}

void splitNames(std::string_view text, std::vector<std::string_view>& names) {
  names.clear();
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t pos = text.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    const std::size_t end = text.find_first_of(kSpace, pos);
    names.push_back(text.substr(pos, end - pos));
    pos = end == std::string_view::npos ? end : text.find_first_not_of(kSpace, end);
  }
}

// The init of container `name` as its monitor gives it, asked through
// liblxc in this process; 0 when no monitor answers.
long askInit(std::string_view name) {
  const std::string n(name);
  const char* path =
      gLxcPath.empty() ? lxc_get_global_config_item("lxc.lxcpath") : gLxcPath.c_str();
  lxc_container* c = lxc_container_new(n.c_str(), path);
  if (c == nullptr) return 0;
  const pid_t pid = c->init_pid(c);
  lxc_container_put(c);
  return pid > 0 ? pid : 0;
}

// Where a container not at root/<name> is: asks its monitor for its init
// through liblxc (with gAskLxcLs, lxc-ls -f once per round for all of them),
// reads the init's /proc/PID/cgroup and takes its "0::" path less a last
// "/init.scope", as an exporter must for such a container.
class Placer {
 public:
  // As many asks out at once as corvid has: each waits mostly on the
  // monitor's wake-up.
  static constexpr std::size_t kAskThreads = 4;

  void Reset() {
    asked_ = false;
    early_.clear();
  }
  // Asks for the inits of all of `names` at once, kAskThreads at a time, so
  // that Place finds them answered.
  void AskAll(const std::vector<std::string_view>& names) {
    if (gAskLxcLs || names.empty()) return;
    std::vector<long> pids(names.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto ask = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < names.size();) pids[i] = askInit(names[i]);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < kAskThreads && t < names.size(); ++t) helpers.emplace_back(ask);
    ask();
    for (std::thread& t : helpers) t.join();
    for (std::size_t i = 0; i < names.size(); ++i) early_.emplace_back(names[i], pids[i]);
  }
  // The container's directory below the root.
  const std::string& Place(std::string_view name) {
    long pid = 0;
    const auto early =
        std::find_if(early_.begin(), early_.end(), [&](const auto& e) { return e.first == name; });
    if (early != early_.end()) {
      pid = early->second;
      if (pid == 0) die("no init pid", ENOENT);
    } else if (gAskLxcLs) {
      if (!asked_) {
        runListing(pids_, true);
        asked_ = true;
      }
      const std::size_t row = pids_.find("\n" + std::string(name) + " ");
      if (row == std::string::npos) die("no init pid", ENOENT);
      pid = std::strtol(pids_.c_str() + row + name.size() + 2, nullptr, 10);
    } else {
      pid = askInit(name);
      if (pid == 0) die("no init pid", ENOENT);
    }
    path_ = "/proc/" + std::to_string(pid) + "/cgroup";
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(path_.c_str(), errno);
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) die(path_.c_str(), n < 0 ? errno : EIO);
    std::string_view line(buf, static_cast<std::size_t>(n));
    line = line.substr(line.find("0::/") + 4);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with("/init.scope")) line.remove_suffix(11);
    dir_.assign(line);
    return dir_;
  }

 private:
  bool asked_ = false;
  std::vector<std::pair<std::string_view, long>> early_;  // asked by AskAll, in its order
  std::string pids_;
  std::string path_;
  std::string dir_;
};

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The devices an io.stat names: the first token of each line.
void noteDevices(std::string_view text, std::vector<std::string>& devices) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    const std::string_view token = line.substr(0, line.find(' '));
    if (!token.empty() && std::find(devices.begin(), devices.end(), token) == devices.end()) {
      devices.emplace_back(token);
    }
    pos = eol + 1;
  }
}

// Whether the directory `name` below `at` has an entry besides . and ..
bool nonEmpty(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  bool any = false;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

// What sysfs tells of each device, read once: its uevent, its holders and,
// unless held, those of the subdirectories named after it (its partitions).
void readDevices(const std::vector<std::string>& devices, std::string& buffer) {
  for (const std::string& dev : devices) {
    const std::string path = "/sys/dev/block/" + dev;
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) continue;
    std::string name = dev;
    const int fd = ::openat(dir, "uevent", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string text;
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
      }
      ::close(fd);
      const std::size_t at = text.find("DEVNAME=");
      if (at != std::string::npos) name = text.substr(at + 8, text.find('\n', at) - at - 8);
    }
    if (!nonEmpty(dir, "holders") && name != dev) {
      const int self = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (DIR* d = self >= 0 ? ::fdopendir(self) : nullptr) {
        while (const dirent* e = ::readdir(d)) {
          const std::string_view entry = e->d_name;
          if (entry.size() <= name.size() || !entry.starts_with(name)) continue;
          if (nonEmpty(dir, (std::string(entry) + "/holders").c_str())) break;
        }
        ::closedir(d);
      }
    }
    ::close(dir);
  }
}

// Status of the directory, status of the file, whole read of the file.
void readOne(std::string& path, std::string_view root, std::string_view name, std::string_view file,
             std::string& buffer, Totals& totals, Placer& placer,
             std::vector<std::string>& devices) {
  struct stat st;
  path.assign(root).append(name);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) die(path.c_str(), errno);
    path.assign(root).append(placer.Place(name));
    if (::stat(path.c_str(), &st) != 0) die(path.c_str(), errno);
  }
  path.append("/").append(file);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    die(path.c_str(), errno);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path.c_str(), errno);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(path.c_str(), errno);
    if (n == 0) break;
    totals.bytes += static_cast<std::uint64_t>(n);
    if (file == "io.stat") noteDevices({buffer.data(), static_cast<std::size_t>(n)}, devices);
  }
  ::close(fd);
  ++totals.files;
}

void readView(int dir, std::string& buffer, std::string& path, Totals& totals,
              const struct stat& ownNet);

// The directory opened once, each file opened relative to it and read whole,
// then, given corvid's own network namespace `ownNet`, the view's reads of
// the container. False, without reading, for a container at no fixed place
// when there is no `placer` to ask.
bool readDirectory(int rootFd, std::string_view name, const std::vector<std::string_view>& files,
                   std::string& path, std::string& buffer, Totals& totals, Placer* placer,
                   std::vector<std::string>& devices, const struct stat* ownNet) {
  path.assign(name);
  int dir = ::openat(rootFd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 && errno == ENOENT) {
    // LXC's default place, lxc.payload.<name>, on a real host.
    path.assign("lxc.payload.").append(name);
    dir = ::openat(rootFd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0 && errno == ENOENT) {
    if (placer == nullptr) return false;
    path.assign(placer->Place(name));
    dir = ::openat(rootFd, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (dir < 0) die(path.c_str(), errno);
  for (const std::string_view file : files) {
    path.assign(file);
    const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      die(path.c_str(), errno);
    }
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) die(path.c_str(), errno);
      if (n == 0) break;
      totals.bytes += static_cast<std::uint64_t>(n);
      if (file == "io.stat") noteDevices({buffer.data(), static_cast<std::size_t>(n)}, devices);
    }
    ::close(fd);
    ++totals.files;
  }
  if (ownNet != nullptr) readView(dir, buffer, path, totals, *ownNet);
  ::close(dir);
  return true;
}

// ---- The container's view -------------------------------------------------

// One open, reads until a short one (or, with `toEnd`, an empty one), a
// close; the bytes read, or -1 when the file cannot be opened.
ssize_t readShort(int at, const char* path, std::string& buffer, Totals& totals,
                  bool toEnd = false) {
  const int fd = ::openat(at, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  std::size_t size = 0;
  for (;;) {
    if (buffer.size() - size < 4096) buffer.resize(buffer.size() * 2);
    const std::size_t room = buffer.size() - size;
    const ssize_t n = ::read(fd, buffer.data() + size, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(path, errno);
    size += static_cast<std::size_t>(n);
    if (n == 0 || (!toEnd && static_cast<std::size_t>(n) < room)) break;
  }
  ::close(fd);
  totals.bytes += size;
  ++totals.files;
  return static_cast<ssize_t>(size);
}

// The last value of the NSpid line of a /proc/PID/status text.
long lastNSpid(std::string_view status) {
  const std::size_t at = status.find("\nNSpid:");
  if (at == std::string_view::npos) return -1;
  std::string_view line = status.substr(at + 7);
  line = line.substr(0, line.find('\n'));
  const std::size_t last = line.find_last_of(" \t");
  return std::strtol(
      std::string(line.substr(last == std::string_view::npos ? 0 : last + 1)).c_str(), nullptr, 10);
}

// The init among the PIDs of `procs` below the container directory `dir`:
// the first whose NSpid ends with 1; 0 when none is.
long initIn(int dir, const char* procs, std::string& buffer, std::string& path, Totals& totals) {
  const ssize_t n = readShort(dir, procs, buffer, totals);
  if (n <= 0) return 0;
  const std::string pids(buffer.data(), static_cast<std::size_t>(n));
  std::size_t pos = 0;
  while (pos < pids.size()) {
    std::size_t eol = pids.find('\n', pos);
    if (eol == std::string::npos) eol = pids.size();
    const long pid = std::strtol(pids.c_str() + pos, nullptr, 10);
    pos = eol + 1;
    if (pid <= 0) continue;
    path.assign("/proc/").append(std::to_string(pid)).append("/status");
    const ssize_t s = readShort(AT_FDCWD, path.c_str(), buffer, totals);
    if (s > 0 && lastNSpid({buffer.data(), static_cast<std::size_t>(s)}) == 1) return pid;
  }
  return 0;
}

// What a round reads once for the view: btime, corvid's own network
// namespace, and the defined containers of each lxcpath with their configs.
void readViewOnce(const std::vector<std::string>& lxcpaths, std::string& buffer, std::string& path,
                  Totals& totals, struct stat& ownNet) {
  if (readShort(AT_FDCWD, "/proc/stat", buffer, totals) < 0) die("/proc/stat", errno);
  if (::stat("/proc/self/ns/net", &ownNet) != 0) die("/proc/self/ns/net", errno);
  for (const std::string& lxcpath : lxcpaths) {
    const int fd = ::open(lxcpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) die(lxcpath.c_str(), errno);
    DIR* d = ::fdopendir(fd);
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      path.assign(e->d_name).append("/config");
      struct stat st;
      if (::fstatat(fd, path.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
      readShort(fd, path.c_str(), buffer, totals);
    }
    ::closedir(d);
  }
}

// The view's reads of one container whose directory is open as `dir`.
void readView(int dir, std::string& buffer, std::string& path, Totals& totals,
              const struct stat& ownNet) {
  long pid = initIn(dir, "cgroup.procs", buffer, path, totals);
  for (const char* below :
       {"init.scope/cgroup.procs", "ns/cgroup.procs", "ns/init.scope/cgroup.procs"}) {
    if (pid != 0) break;
    pid = initIn(dir, below, buffer, path, totals);
  }
  readShort(dir, "cgroup.events", buffer, totals);
  if (pid == 0) return;
  const std::string proc = "/proc/" + std::to_string(pid);
  path.assign(proc).append("/stat");
  readShort(AT_FDCWD, path.c_str(), buffer, totals);
  path.assign(proc).append("/ns/net");
  struct stat net;
  if (::stat(path.c_str(), &net) == 0 &&
      (net.st_dev != ownNet.st_dev || net.st_ino != ownNet.st_ino)) {
    path.assign(proc).append("/net/dev");
    readShort(AT_FDCWD, path.c_str(), buffer, totals, true);
  }
  path.assign(proc).append("/root/");
  struct statvfs vfs;
  ::statvfs(path.c_str(), &vfs);
}

class Round {
 public:
  Round(std::string_view root, bool limit, int threads,
        std::vector<std::vector<std::string_view>> collectors, std::vector<std::string> lxcpaths)
      : root_(root),
        limit_(limit),
        threads_(threads),
        collectors_(std::move(collectors)),
        lxcpaths_(std::move(lxcpaths)) {
    for (const auto& files : collectors_) files_.insert(files_.end(), files.begin(), files.end());
    second_.resize(65536);
    buffer_.resize(65536);
    path_.reserve(4096);
    names_.reserve(4096);
  }

  // One scrape's worth of work; its duration in nanoseconds.
  std::int64_t Run(Totals& totals) {
    totals = {};
    placer_.Reset();
    const auto start = std::chrono::steady_clock::now();
    if (limit_) {
      runListing(listing_);
      splitNames(listing_, names_);
      const struct stat* ownNet = nullptr;
      if (!lxcpaths_.empty()) {
        readViewOnce(lxcpaths_, buffer_, path_, totals, ownNet_);
        ownNet = &ownNet_;
      }
      const int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (rootFd < 0) die(root_.c_str(), errno);
      std::size_t mine = names_.size();
      Totals other;
      std::thread helper;
      // The containers in no fixed place, read once their inits are asked
      // for together: the first thread's, then the second's.
      std::vector<std::string_view> missed, otherMissed;
      devices_.clear();
      otherDevices_.clear();
      if (threads_ > 1 && names_.size() > 1) {
        mine = names_.size() / 2;
        helper = std::thread([&] {
          std::string path;
          for (std::size_t i = mine; i < names_.size(); ++i) {
            // Placed containers are rare: the first thread places them all.
            if (!readDirectory(rootFd, names_[i], files_, path, second_, other, nullptr,
                               otherDevices_, ownNet)) {
              otherMissed.push_back(names_[i]);
            }
          }
        });
      }
      for (std::size_t i = 0; i < mine; ++i) {
        if (!readDirectory(rootFd, names_[i], files_, path_, buffer_, totals, nullptr, devices_,
                           ownNet)) {
          missed.push_back(names_[i]);
        }
      }
      if (helper.joinable()) helper.join();
      missed.insert(missed.end(), otherMissed.begin(), otherMissed.end());
      placer_.AskAll(missed);
      for (const std::string_view name : missed) {
        readDirectory(rootFd, name, files_, path_, buffer_, totals, &placer_, devices_, ownNet);
      }
      for (const std::string& d : otherDevices_) {
        if (std::find(devices_.begin(), devices_.end(), d) == devices_.end()) devices_.push_back(d);
      }
      readDevices(devices_, buffer_);
      totals.files += other.files;
      totals.bytes += other.bytes;
      ::close(rootFd);
      const auto end = std::chrono::steady_clock::now();
      return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    }
    devices_.clear();
    for (const auto& files : collectors_) {
      runListing(listing_);
      splitNames(listing_, names_);
      for (const std::string_view file : files) {
        for (const std::string_view name : names_) {
          readOne(path_, root_, name, file, buffer_, totals, placer_, devices_);
        }
      }
    }
    readDevices(devices_, buffer_);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
  }

 private:
  std::string root_;
  bool limit_;
  int threads_;
  std::vector<std::vector<std::string_view>> collectors_;  // the files of each collector
  std::vector<std::string> lxcpaths_;                      // those of the view, if asked
  struct stat ownNet_ {};                                  // /proc/self/ns/net, for the view
  std::vector<std::string_view> files_;                    // all of them, in order
  std::string second_;                                     // the read buffer of the second thread
  std::string listing_;
  std::string buffer_;
  std::string path_;
  std::vector<std::string_view> names_;
  std::vector<std::string> devices_;       // named by the io.stat files read this round
  std::vector<std::string> otherDevices_;  // the same, of the second thread
  Placer placer_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string root(kDefaultRoot);
  long reps = 0;
  bool limit = false;
  bool groups = false;
  int threads = 1;
  std::vector<std::string> lxcpaths;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--limit") {
      limit = true;
    } else if (arg == "--groups") {
      groups = true;
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
    } else if (arg == "--reps" && i + 1 < argc) {
      reps = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--view" && i + 1 < argc) {
      lxcpaths.emplace_back(argv[++i]);
    } else if (arg == "--lxcpath" && i + 1 < argc) {
      gLxcPath = argv[++i];
    } else if (arg == "--ask" && i + 1 < argc &&
               (std::string_view(argv[i + 1]) == "lxc-ls" ||
                std::string_view(argv[i + 1]) == "library")) {
      gAskLxcLs = std::string_view(argv[++i]) == "lxc-ls";
    } else if (arg == "--root" && i + 1 < argc) {
      root = argv[++i];
      if (root.empty() || root.back() != '/') root += '/';
    } else {
      std::fprintf(stderr,
                   "usage: corvid_scrape_floor [--limit [--threads 2] [--view LXCPATH]...] "
                   "[--groups] [--reps K] [--root DIR] [--lxcpath DIR] [--ask library|lxc-ls]\n");
      return 2;
    }
  }

  if (!lxcpaths.empty() && !limit) {
    std::fprintf(stderr, "corvid_scrape_floor: --view needs --limit\n");
    return 2;
  }
  std::vector<std::vector<std::string_view>> collectors = kDefaultCollectors;
  if (groups) collectors.insert(collectors.end(), kGroupCollectors.begin(), kGroupCollectors.end());
  Round round(root, limit, threads, std::move(collectors), std::move(lxcpaths));
  Totals totals;
  if (reps > 0) {
    std::vector<std::int64_t> times;
    for (long i = 0; i < reps; ++i) {
      times.push_back(round.Run(totals));
      std::printf("%lld %llu %llu\n", static_cast<long long>(times.back()),
                  static_cast<unsigned long long>(totals.files),
                  static_cast<unsigned long long>(totals.bytes));
    }
    std::sort(times.begin(), times.end());
    std::printf("median %.3f ms\n", static_cast<double>(times[times.size() / 2]) / 1e6);
    return 0;
  }

  // Serving mode: the driver interleaves rounds with its scrapes.
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    const std::int64_t ns = round.Run(totals);
    std::printf("%lld %llu %llu\n", static_cast<long long>(ns),
                static_cast<unsigned long long>(totals.files),
                static_cast<unsigned long long>(totals.bytes));
    std::fflush(stdout);
  }
  return 0;
}
