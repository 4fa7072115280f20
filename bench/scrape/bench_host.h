#pragma once

// The fixture host and process helpers that the scrape benchmarks share: a
// cgroup tree of N containers with a fake lxc-ls, and starting a program in a
// private mount namespace with that tree bound over /sys/fs/cgroup.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

#include "bench/scrape/stat_files.h"
#include "tests/support/loopback.h"
#include "tests/support/namespace.h"

namespace {

using namespace corvid::bench;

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

struct Host {
  fs::path cgroup;
  fs::path bin;
  std::vector<std::string> names;
  // Real cgroups: the statistics files that the kernel offers there.
  std::vector<std::string> realFiles;
  // The fixture holds the optional groups' files too, and their samples per
  // family over all containers.
  bool groups = false;
  std::array<int, kGroupFamilies.size()> groupSamples{};
  // Containers placed through their init (see makeHost): the sleeping
  // processes that stand in for their inits, and the fixture files bound
  // over their /proc/PID/cgroup in the programs' mount namespaces.
  std::vector<pid_t> inits;
  std::vector<std::pair<std::string, std::string>> binds;
};

// The samples of the optional groups' families over all containers.
[[maybe_unused]] int groupSampleCount(const Host& host) {
  int samples = 0;
  for (const int s : host.groupSamples) samples += s;
  return samples;
}

// The optional groups' families that have at least one sample.
[[maybe_unused]] int groupFamilyCount(const Host& host) {
  int families = 0;
  for (const int s : host.groupSamples) families += s > 0 ? 1 : 0;
  return families;
}

// The samples a scrape gives per container: every family of the fixture, or
// those of the files the kernel offers in real cgroups.
[[maybe_unused]] int samplesPerContainer(const Host& host) {
  if (host.realFiles.empty()) return kSamplesPerContainer;
  int samples = 0;
  for (const std::string& f : host.realFiles) {
    samples += f == "cgroup.stat" ? 2 : f == "cpu.stat" ? 9 : f == "io.stat" ? 6 : 53;
  }
  return samples;
}

// Writes the fake lxc-ls that prints the host's names. `pids`, when not
// empty, is what it prints when asked for the init pids (-f -F NAME,PID).
void writeListing(Host& host, const std::string& pids = "") {
  std::string listing;
  for (std::size_t i = 0; i < host.names.size(); ++i) {
    listing += host.names[i];
    // lxc-ls prints names in columns; one per line is as valid.
    listing += (i % 4 == 3 || i + 1 == host.names.size()) ? "\n" : "  ";
  }
  writeFile(host.bin / "lxc-ls.out", listing);
  const fs::path script = host.bin / "lxc-ls";
  if (pids.empty()) {
    writeFile(script, "#!/bin/sh\nexec cat '" + (host.bin / "lxc-ls.out").string() + "'\n");
  } else {
    writeFile(host.bin / "lxc-ls.pids", pids);
    writeFile(script, "#!/bin/sh\ncase \" $* \" in *\" -f \"*) exec cat '" +
                          (host.bin / "lxc-ls.pids").string() + "' ;; esac\nexec cat '" +
                          (host.bin / "lxc-ls.out").string() + "'\n");
  }
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// The sysfs entries of kIoDevices: uevent with DEVNAME, the partitions of
// nvme0n1, and dm-0 in the holders of nvme0n1p3.
void writeBlockDevices(const fs::path& root) {
  struct Device {
    const char* dev;
    const char* name;
  };
  for (const Device d : {Device{"8:0", "sda"}, Device{"259:0", "nvme0n1"}, Device{"253:0", "dm-0"},
                         Device{"253:1", "dm-1"}}) {
    fs::create_directories(root / d.dev / "holders");
    writeFile(root / d.dev / "uevent", std::string("DEVNAME=") + d.name + "\nDEVTYPE=disk\n");
  }
  for (const char* part : {"nvme0n1p1", "nvme0n1p2", "nvme0n1p3"}) {
    fs::create_directories(root / "259:0" / part / "holders");
    writeFile(root / "259:0" / part / "partition", "1\n");
  }
  writeFile(root / "259:0/nvme0n1p3/holders/dm-0", "");
}

// A sleeping process, the stand-in for a container's init.
pid_t startSleeper() {
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// A host of `n` containers, each in a directory named after it; with
// `groups`, each also has the files that the optional groups read. With
// `slowEvery` > 0, every slowEvery-th container is instead where
// lxc.cgroup.dir = corvid-test puts it (corvid-test/lxc.payload.<name>), at no
// fixed place: found only through its init, a sleeping process whose
// /proc/PID/cgroup a bound fixture file replaces.
//
// The host's /sys/dev/block is a fixture too (writeBlockDevices), bound over
// the real one in the programs' mount namespace: what the I/O families make
// of the fixture's devices must not depend on the machine's disks.
// `ioDevices` > 0 gives every container that many devices in io.stat.
Host makeHost(const fs::path& dir, int n, bool groups = false, int slowEvery = 0,
              int ioDevices = 0) {
  Host host;
  writeBlockDevices(dir / "sysblock");
  host.binds.emplace_back((dir / "sysblock").string(), "/sys/dev/block");
  host.cgroup = dir / "cgroup";
  host.bin = dir / "bin";
  host.groups = groups;
  fs::create_directories(host.cgroup);
  fs::create_directories(host.bin);
  fs::create_directories(dir / "proc");
  std::string pids = "NAME PID\n";
  static constexpr const char* kRoles[] = {"web", "db", "cache", "worker", "ci-runner", "mail"};
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%s-%04d", kRoles[i % 6], i);
    host.names.emplace_back(name);
    fs::path ct = host.cgroup / name;
    if (slowEvery > 0 && i % slowEvery == 0) {
      const std::string below = std::string("corvid-test/lxc.payload.") + name;
      ct = host.cgroup / below;
      fs::create_directories(ct);
      const pid_t init = startSleeper();
      host.inits.push_back(init);
      const fs::path file = dir / "proc" / std::to_string(init);
      writeFile(file, "0::/" + below + "/init.scope\n");
      host.binds.emplace_back(file.string(), "/proc/" + std::to_string(init) + "/cgroup");
      pids += std::string(name) + " " + std::to_string(init) + "\n";
    } else {
      // lxc-ls -f lists every running container.
      pids += std::string(name) + " 1\n";
    }
    fs::create_directory(ct);
    Numbers r(static_cast<std::uint64_t>(i) + 1);
    writeFile(ct / "cpu.stat", cpuStat(r));
    writeFile(ct / "memory.stat", memoryStat(r));
    writeFile(ct / "io.stat", ioStatOf(r, static_cast<std::size_t>(ioDevices)));
    writeFile(ct / "cgroup.stat", cgroupStat(r));
    // Files the kernel puts beside them, never read by a scrape.
    writeFile(ct / "cgroup.procs", "");
    if (!groups) {
      writeFile(ct / "memory.current", std::to_string(r.around(1ULL << 30)) + "\n");
      continue;
    }
    const GroupFiles g = groupFiles(r, i);
    for (const auto& [file, content] : g.files) writeFile(ct / file, content);
    for (std::size_t f = 0; f < g.samples.size(); ++f) host.groupSamples[f] += g.samples[f];
  }
  writeListing(host, slowEvery > 0 ? pids : "");
  return host;
}

// Ends the stand-in inits of makeHost.
[[maybe_unused]] void stopInits(const Host& host) {
  for (const pid_t pid : host.inits) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

// A host of `n` real, empty cgroups made in the cgroup2 file system mounted
// at `dir`/cgroup (in this process's own mount namespace), named as the
// fixture host names its containers. The kernel makes their files: only those
// of the controllers enabled at the root exist.
[[maybe_unused]] Host makeRealHost(const fs::path& dir, int n) {
  Host host;
  host.cgroup = dir / "cgroup";
  host.bin = dir / "bin";
  fs::create_directories(host.cgroup);
  fs::create_directories(host.bin);
  if (::mount("none", host.cgroup.c_str(), "cgroup2", 0, nullptr) != 0) {
    fail(std::string("mount cgroup2: ") + std::strerror(errno));
  }
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "corvid-bench-%d-%04d", static_cast<int>(::getpid()), i);
    host.names.emplace_back(name);
    if (::mkdir((host.cgroup / name).c_str(), 0755) != 0) {
      fail(std::string("mkdir cgroup: ") + std::strerror(errno));
    }
  }
  for (const char* file : {"cgroup.stat", "cpu.stat", "io.stat", "memory.stat"}) {
    if (n > 0 && fs::exists(host.cgroup / host.names[0] / file)) host.realFiles.emplace_back(file);
  }
  writeListing(host);
  return host;
}

// Removes the cgroups of makeRealHost and unmounts their file system.
[[maybe_unused]] void removeRealHost(const Host& host) {
  for (const std::string& name : host.names) ::rmdir((host.cgroup / name).c_str());
  ::umount2(host.cgroup.c_str(), MNT_DETACH);
}

// ---- HTTP answers ---------------------------------------------------------------

// The body of a chunked answer, the chunks joined; what follows a malformed
// size line is dropped.
[[maybe_unused]] std::string dechunk(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    const std::size_t size =
        std::strtoul(std::string(raw.substr(pos, eol - pos)).c_str(), nullptr, 16);
    if (size == 0) break;
    out.append(raw.substr(eol + 2, size));
    pos = eol + 2 + size + 2;
  }
  return out;
}

// The status and the body (dechunked) of the whole answer `raw`; false when
// it has no complete head.
[[maybe_unused]] bool splitAnswer(const std::string& raw, int& status, std::string& body) {
  const std::size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.size() < 12) return false;
  status = std::atoi(raw.c_str() + 9);
  std::string head = raw.substr(0, headEnd);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view rest = std::string_view(raw).substr(headEnd + 4);
  body = head.find("transfer-encoding: chunked") != std::string::npos ? dechunk(rest)
                                                                      : std::string(rest);
  return true;
}

// The samples of a text exposition: its lines that are neither empty nor
// comments.
[[maybe_unused]] int countSamples(std::string_view text) {
  int count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    if (eol > pos && text[pos] != '#') ++count;
    pos = eol + 1;
  }
  return count;
}

// ---- Processes ----------------------------------------------------------------

// Starts `program args...` in a private mount namespace with `cgroupRoot`
// bound over /sys/fs/cgroup, the host's binds made and `bin` first on PATH. `unshare` and `sh` exec
// in place, so the pid is the program's own.
pid_t startInNamespace(const Host& host, const std::vector<std::string>& command,
                       const fs::path& workDir, int stdinFd, int stdoutFd, int stderrFd) {
  std::vector<std::string> args =
      corvid::testing_support::InCgroupNamespace(host.cgroup.string(), host.binds);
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

// The port in corvid's listening line ("Listening and serving corvid on
// [http://127.0.0.1:PORT]") in the file `out`; 0 until the line is there.
// Configured with port 0, corvid prints it once it listens on the port the
// system gave it, which nothing else can take in between.
int listeningPort(const fs::path& out) {
  const std::string text = readFile(out);
  const std::size_t line = text.find("Listening and serving ");
  const std::size_t end = text.find("]\n", line == std::string::npos ? text.size() : line);
  if (line == std::string::npos || end == std::string::npos) return 0;
  const std::size_t colon = text.rfind(':', end);
  return colon == std::string::npos ? 0
                                    : std::atoi(text.substr(colon + 1, end - colon - 1).c_str());
}

bool canConnect(int port) {
  const int fd = corvid::testing_support::ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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
