#pragma once

// The fixture host and process helpers that the scrape benchmarks share: a
// cgroup tree of N containers with a fake lxc-ls, and starting a program in a
// private mount namespace with that tree bound over /sys/fs/cgroup.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSamplesPerContainer = 70;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

void writeFile(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) fail("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string loadAverage() {
  std::string s = readFile("/proc/loadavg");
  // "0.52 0.58 0.59 1/467 12345": keep the three averages.
  std::size_t pos = 0;
  for (int i = 0; i < 3 && pos != std::string::npos; ++i) pos = s.find(' ', pos + 1);
  return s.substr(0, pos);
}

class TempDir {
 public:
  explicit TempDir(bool keep) : keep_(keep) {
    std::string templ = (fs::temp_directory_path() / "corvid-scrape-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    if (!keep_) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool keep_;
};

// ---- Fixture ----------------------------------------------------------------

// A small deterministic generator, so every run builds the same tree.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // A value near `scale`, between a tenth of it and twice it.
  std::uint64_t around(std::uint64_t scale) {
    if (scale == 0) return 0;
    return scale / 10 + next() % (scale * 2 - scale / 10);
  }

 private:
  std::uint64_t state_;
};

void line(std::string& out, std::string_view key, std::uint64_t value) {
  out.append(key).append(" ").append(std::to_string(value)).append("\n");
}

// cpu.stat as a 6.x kernel writes it with the CPU controller enabled.
std::string cpuStat(Numbers& r) {
  std::string s;
  const std::uint64_t user = r.around(50'000'000'000ULL);
  const std::uint64_t system = r.around(9'000'000'000ULL);
  line(s, "usage_usec", user + system);
  line(s, "user_usec", user);
  line(s, "system_usec", system);
  line(s, "nice_usec", r.next() % 4 == 0 ? r.around(1'000'000) : 0);
  line(s, "core_sched.force_idle_usec", 0);
  const std::uint64_t periods = r.around(2'000'000);
  line(s, "nr_periods", periods);
  line(s, "nr_throttled", periods / (10 + r.next() % 90));
  line(s, "throttled_usec", r.around(400'000'000));
  line(s, "nr_bursts", 0);
  line(s, "burst_usec", 0);
  return s;
}

// memory.stat as a 6.x kernel writes it (memory controller, swap, zswap,
// transparent huge pages).
std::string memoryStat(Numbers& r) {
  struct Key {
    const char* name;
    std::uint64_t scale;  // 0: always zero
    bool bytes;           // a size in bytes: whole pages
  };
  static constexpr Key kKeys[] = {
      {"anon", 400ULL << 20, true},
      {"file", 900ULL << 20, true},
      {"kernel", 40ULL << 20, true},
      {"kernel_stack", 2ULL << 20, true},
      {"pagetables", 6ULL << 20, true},
      {"sec_pagetables", 0, true},
      {"percpu", 300ULL << 10, true},
      {"sock", 64ULL << 10, true},
      {"vmalloc", 16ULL << 10, true},
      {"shmem", 30ULL << 20, true},
      {"zswap", 0, true},
      {"zswapped", 0, true},
      {"file_mapped", 120ULL << 20, true},
      {"file_dirty", 200ULL << 10, true},
      {"file_writeback", 0, true},
      {"swapcached", 1ULL << 20, true},
      {"anon_thp", 60ULL << 20, true},
      {"file_thp", 0, true},
      {"shmem_thp", 0, true},
      {"inactive_anon", 350ULL << 20, true},
      {"active_anon", 80ULL << 20, true},
      {"inactive_file", 500ULL << 20, true},
      {"active_file", 400ULL << 20, true},
      {"unevictable", 0, true},
      {"slab_reclaimable", 20ULL << 20, true},
      {"slab_unreclaimable", 8ULL << 20, true},
      {"slab", 28ULL << 20, true},
      {"workingset_refault_anon", 3000, false},
      {"workingset_refault_file", 90000, false},
      {"workingset_activate_anon", 800, false},
      {"workingset_activate_file", 30000, false},
      {"workingset_restore_anon", 400, false},
      {"workingset_restore_file", 12000, false},
      {"workingset_nodereclaim", 0, false},
      {"pgdemote_kswapd", 0, false},
      {"pgdemote_direct", 0, false},
      {"pgdemote_khugepaged", 0, false},
      {"pgscan", 700000, false},
      {"pgsteal", 650000, false},
      {"pgscan_kswapd", 600000, false},
      {"pgscan_direct", 100000, false},
      {"pgscan_khugepaged", 0, false},
      {"pgsteal_kswapd", 560000, false},
      {"pgsteal_direct", 90000, false},
      {"pgsteal_khugepaged", 0, false},
      {"pgfault", 90'000'000, false},
      {"pgmajfault", 20000, false},
      {"pgrefill", 300000, false},
      {"pgactivate", 2'000'000, false},
      {"pgdeactivate", 250000, false},
      {"pglazyfree", 0, false},
      {"pglazyfreed", 0, false},
      {"zswpin", 0, false},
      {"zswpout", 0, false},
      {"zswpwb", 0, false},
      {"thp_fault_alloc", 3000, false},
      {"thp_collapse_alloc", 200, false},
      {"thp_swpout", 0, false},
      {"thp_swpout_fallback", 0, false},
  };
  std::string s;
  for (const Key& k : kKeys) {
    const std::uint64_t v = r.around(k.scale);
    line(s, k.name, k.bytes ? v / 4096 * 4096 : v);
  }
  return s;
}

// io.stat: one line per device that the cgroup touched.
std::string ioStat(Numbers& r) {
  static constexpr const char* kDevices[] = {"8:0", "259:0", "253:0", "253:1"};
  const std::size_t devices = 1 + r.next() % 3;
  std::string s;
  for (std::size_t i = 0; i < devices; ++i) {
    s.append(kDevices[i]);
    s.append(" rbytes=").append(std::to_string(r.around(3'000'000'000ULL)));
    s.append(" wbytes=").append(std::to_string(r.around(8'000'000'000ULL)));
    s.append(" rios=").append(std::to_string(r.around(90'000)));
    s.append(" wios=").append(std::to_string(r.around(400'000)));
    s.append(" dbytes=").append(std::to_string(r.next() % 2 == 0 ? 0 : r.around(50'000'000)));
    s.append(" dios=").append(std::to_string(r.next() % 2 == 0 ? 0 : r.around(300)));
    s.append("\n");
  }
  return s;
}

// cgroup.stat as a 6.x kernel writes it, with the per-controller counts.
std::string cgroupStat(Numbers& r) {
  static constexpr const char* kSubsys[] = {"cpuset", "cpu", "io", "memory", "pids"};
  const std::uint64_t descendants = 3 + r.next() % 40;
  std::string s;
  line(s, "nr_descendants", descendants);
  for (const char* c : kSubsys) line(s, std::string("nr_subsys_") + c, descendants + 1);
  line(s, "nr_dying_descendants", r.next() % 3);
  for (const char* c : kSubsys) line(s, std::string("nr_dying_subsys_") + c, 0);
  return s;
}

struct Host {
  fs::path cgroup;
  fs::path bin;
  std::vector<std::string> names;
};

Host makeHost(const fs::path& dir, int n) {
  Host host{dir / "cgroup", dir / "bin", {}};
  fs::create_directories(host.cgroup);
  fs::create_directories(host.bin);
  static constexpr const char* kRoles[] = {"web", "db", "cache", "worker", "ci-runner", "mail"};
  std::string listing;
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%04d", kRoles[i % 6], i);
    host.names.emplace_back(name);
    const fs::path ct = host.cgroup / name;
    fs::create_directory(ct);
    Numbers r(static_cast<std::uint64_t>(i) + 1);
    writeFile(ct / "cpu.stat", cpuStat(r));
    writeFile(ct / "memory.stat", memoryStat(r));
    writeFile(ct / "io.stat", ioStat(r));
    writeFile(ct / "cgroup.stat", cgroupStat(r));
    // Files the kernel puts beside them, never read by a scrape.
    writeFile(ct / "cgroup.procs", "");
    writeFile(ct / "memory.current", std::to_string(r.around(1ULL << 30)) + "\n");
    // lxc-ls prints names in columns; one per line is as valid.
    listing += name;
    listing += (i % 4 == 3 || i == n - 1) ? "\n" : "  ";
  }
  writeFile(host.bin / "lxc-ls.out", listing);
  const fs::path script = host.bin / "lxc-ls";
  writeFile(script, "#!/bin/sh\nexec cat '" + (host.bin / "lxc-ls.out").string() + "'\n");
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return host;
}

// ---- Processes ----------------------------------------------------------------

// Starts `program args...` in a private mount namespace with `cgroupRoot`
// bound over /sys/fs/cgroup and `bin` first on PATH. `unshare` and `sh` exec
// in place, so the pid is the program's own.
pid_t startInNamespace(const Host& host, const std::vector<std::string>& command,
                       const fs::path& workDir, int stdinFd, int stdoutFd, int stderrFd) {
  std::vector<std::string> args = {"unshare",
                                   "-m",
                                   "--propagation",
                                   "private",
                                   "sh",
                                   "-c",
                                   "mount --bind \"$0\" /sys/fs/cgroup && exec \"$@\"",
                                   host.cgroup.string()};
  args.insert(args.end(), command.begin(), command.end());
  const char* envPath = std::getenv("PATH");
  const std::string path =
      host.bin.string() + ":" + (envPath != nullptr ? envPath : "/usr/bin:/bin");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::setenv("PATH", path.c_str(), 1);
    ::dup2(stdinFd, 0);
    ::dup2(stdoutFd, 1);
    ::dup2(stderrFd, 2);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    int st = 0;
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (r < 0) return -1;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Ends the process we started: SIGTERM, then SIGKILL after a grace period.
void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (waitFor(pid, 5s)) return;
  ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool canConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Peak resident set of a process, in KiB, from /proc/<pid>/status.
[[maybe_unused]] long peakRssKiB(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("VmHWM:", 0) == 0) return std::strtol(l.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// CPU time of a process and of its reaped children, in seconds, from
// /proc/<pid>/stat (utime, stime, cutime, cstime). Threads that have ended
// still count.
double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces; fields are counted after its ")".
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i) {
    if (i >= 14) ticks += std::atoll(field.c_str());
  }
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace
