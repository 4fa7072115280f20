/*
 * Starts the corvid executable as a child process in a prepared environment and lets a test watch
 * it from outside, through its exit status, output files, log, /proc entries and answers over
 * loopback. A Host lays out the cgroup tree and the lxc-ls script; an Exporter turns Options and
 * that Host into a command line, forks and executes it, keeping its files in a TempDir of its own.
 * The constructor returns right after the fork, so a test calls WaitReady before it sends a
 * Request. Waiting is done by polling against a steady-clock deadline, because the state of
 * interest lies in another process. The file generators and text parsers supply the input for such
 * a run and take its output apart.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/codecs.h"
#include "tests/support/loopback.h"
#include "tests/support/namespace.h"

#ifndef CORVID_BINARY
#error "CORVID_BINARY must name the corvid executable"
#endif

namespace corvid::e2e {

// mkdtemp replaces the XXXXXX in place, so `templ` holds the real name only after the call.
// Failure aborts the test program, so a constructed object has a directory.
TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "corvid-e2e-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

// The error_code overload keeps a failed removal from throwing out of a destructor, which would
// terminate the program.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Replaces an existing file. The stream is a temporary that closes at the end of the statement, so
// the content has left its buffer before a caller starts a process that reads the file.
void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that does not exist reads as "", which lets the polling functions start before the child
// has created it.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `dir_` is declared before the two paths built from it, so it is initialized first. The empty
// listing puts an lxc-ls in place from the start; without one, a search along PATH would go on to
// a real lxc-ls of the machine.
Host::Host() : cgroup_(dir_.path() / "cgroup"), bin_(dir_.path() / "bin") {
  fs::create_directories(cgroup_);
  fs::create_directories(bin_);
  SetListing("");
}

void Host::AddContainer(const std::string& name, const std::map<std::string, std::string>& files) {
  AddCgroup(name, files);
}

// The directory is created even when `files` is empty. AddContainer passes its name on unchanged,
// so a name such as "lxc/web" makes nested directories there too.
void Host::AddCgroup(const std::string& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(cgroup_ / dir);
  for (const auto& [file, content] : files) WriteFile(cgroup_ / dir / file, content);
}

// The output goes to a file that the script prints with cat, so quotes, dollar signs and newlines
// in it need no shell escaping. The script pads its arguments with spaces to match -f as a whole
// word at any position: "-f -F NAME,PID" becomes " -f -F NAME,PID ". The exit status applies to
// both branches.
void Host::SetListing(const std::string& output, int status) {
  WriteFile(bin_ / "lxc-ls.out", output);
  const fs::path script = bin_ / "lxc-ls";
  // Asked for init pids (-f -F NAME,PID), it knows of none, as lxc-ls
  // says of containers that are not running.
  WriteFile(script, "#!/bin/sh\ncase \" $* \" in *\" -f \"*) echo 'NAME PID' ;; *) cat '" +
                        (bin_ / "lxc-ls.out").string() + "' ;; esac\nexit " +
                        std::to_string(status) + "\n");
  // A file made by an ofstream has no execute bits. This sets the mode to rwxr-xr-x, without which
  // the script could not be run as a command.
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void Host::SetListingScript(const std::string& body) {
  SetListingProgram("#!/bin/sh\n" + body + "\n");
}

// Overwrites the script of an earlier SetListing, whose lxc-ls.out then stays behind unread. The
// text must begin with its "#!" line, since nothing is put before it here.
void Host::SetListingProgram(const std::string& script) {
  const fs::path path = bin_ / "lxc-ls";
  WriteFile(path, script);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// The state is looked up before the deadline is tested, so a zero timeout still gives one real
// check. A stat file that cannot be read counts as an ended process.
bool ProcessGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may itself hold spaces or ')', so the state
    // letter is found from the last one: in "42 (a) b) Z 1" it is the character two places after
    // the second ')'.
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<pid_t> ReadPids(const fs::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(ReadFile(file));
  // Any whitespace separates pids; reading stops at the first word that is not a number. A missing
  // file gives an empty list.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

std::map<std::string, std::string> RealisticFiles(int seed) {
  // Every varying value moves by seed * 1000, whatever its size: with seed 2, usage_usec is
  // 1234567 + 2000 = 1236567 and nr_throttled is 3 + 2000 = 2003.
  const auto v = [seed](long long base) { return std::to_string(base + seed * 1000); };
  std::map<std::string, std::string> files;
  files["cpu.stat"] = "usage_usec " + v(1234567) + "\nuser_usec " + v(800000) + "\nsystem_usec " +
                      v(434567) + "\nnice_usec 0\ncore_sched.force_idle_usec 0\nnr_periods " +
                      v(50) + "\nnr_throttled " + v(3) + "\nthrottled_usec " + v(9000) +
                      "\nnr_bursts 0\nburst_usec 0\n";
  static const char* const kMemoryKeys[] = {"anon",
                                            "file",
                                            "kernel",
                                            "kernel_stack",
                                            "pagetables",
                                            "sec_pagetables",
                                            "percpu",
                                            "sock",
                                            "vmalloc",
                                            "shmem",
                                            "zswap",
                                            "zswapped",
                                            "file_mapped",
                                            "file_dirty",
                                            "file_writeback",
                                            "swapcached",
                                            "anon_thp",
                                            "file_thp",
                                            "shmem_thp",
                                            "inactive_anon",
                                            "active_anon",
                                            "inactive_file",
                                            "active_file",
                                            "unevictable",
                                            "slab_reclaimable",
                                            "slab_unreclaimable",
                                            "slab",
                                            "workingset_refault_anon",
                                            "workingset_refault_file",
                                            "workingset_activate_anon",
                                            "workingset_activate_file",
                                            "workingset_restore_anon",
                                            "workingset_restore_file",
                                            "workingset_nodereclaim",
                                            "pgscan",
                                            "pgsteal",
                                            "pgscan_kswapd",
                                            "pgscan_direct",
                                            "pgscan_khugepaged",
                                            "pgsteal_kswapd",
                                            "pgsteal_direct",
                                            "pgsteal_khugepaged",
                                            "pgfault",
                                            "pgmajfault",
                                            "pgrefill",
                                            "pgactivate",
                                            "pgdeactivate",
                                            "pglazyfree",
                                            "pglazyfreed",
                                            "zswpin",
                                            "zswpout",
                                            "thp_fault_alloc",
                                            "thp_collapse_alloc"};
  std::string mem;
  int i = 1;
  for (const char* key : kMemoryKeys) {
    mem += key;
    mem += ' ';
    // Each key gets a value of its own, so a reader that mixes up two keys is noticed: with seed
    // 1, anon is 4096 + 1000 = 5096 and file is 8192 + 1000 = 9192. The value depends on the key's
    // position, so a key inserted in the middle changes those of all later keys.
    mem += v(4096LL * i++);
    mem += '\n';
  }
  files["memory.stat"] = mem;
  // 8:0 is a major:minor pair, the form in which /sys/dev/block names its entries, so the device
  // can be looked up in the tree bound there.
  files["io.stat"] = "8:0 rbytes=" + v(1048576) + " wbytes=" + v(2097152) + " rios=" + v(100) +
                     " wios=" + v(200) + " dbytes=0 dios=0\n";
  files["cgroup.stat"] = "nr_descendants " + v(3) +
                         "\nnr_subsys_cpu 4\nnr_subsys_memory 4\nnr_dying_descendants " + v(1) +
                         "\nnr_dying_subsys_cpu 0\n";
  return files;
}

namespace {

// Only the totals vary; the averages are fixed text and the same for each resource.
std::string pressureFile(long long some, long long full) {
  return "some avg10=0.00 avg60=0.12 avg300=0.05 total=" + std::to_string(some) +
         "\nfull avg10=0.00 avg60=0.03 avg300=0.01 total=" + std::to_string(full) + "\n";
}

}  // namespace

std::map<std::string, std::string> FullFiles(int seed) {
  auto files = RealisticFiles(seed);
  // Unlike the helper in RealisticFiles, this one adds the bare seed and ends the line: with seed
  // 2, pids.max is "1026\n". The pressure files and cpu.max do not depend on the seed.
  const auto v = [seed](long long base) { return std::to_string(base + seed) + "\n"; };
  files["memory.current"] = v(536870912);
  files["memory.peak"] = v(805306368);
  files["memory.max"] = v(1073741824);
  files["memory.high"] = v(966367232);
  files["memory.swap.current"] = v(1048576);
  files["memory.swap.max"] = v(2147483648);
  files["cpu.max"] = "200000 100000\n";
  files["cpu.weight"] = v(100);
  files["pids.current"] = v(42);
  files["pids.max"] = v(1024);
  // The kernel lists only the devices that have a limit; none here.
  files["io.max"] = "";
  files["memory.events"] = "low 0\nhigh " + std::to_string(12 + seed) +
                           "\nmax 3\noom 2\noom_kill " + std::to_string(1 + seed) +
                           "\noom_group_kill 0\n";
  files["cpu.pressure"] = pressureFile(2500000, 1500000);
  files["memory.pressure"] = pressureFile(400000, 250000);
  files["io.pressure"] = pressureFile(3000000, 1000000);
  return files;
}

namespace {

// The listening TCP sockets (IPv4 and IPv6): inode → port.
std::map<std::string, int> ListenerPorts() {
  std::map<std::string, int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    // Where a table does not exist, as tcp6 on a machine without IPv6, both reads fail and it adds
    // nothing. The tables show the network namespace of the test process, so listeners in another
    // one are not found.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The transmit and receive queues share one word, as do the timer and its expiry, which
      // makes the inode the tenth word although the header names more columns.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode;
      const size_t colon = local.rfind(':');
      // 0A is the kernel's code for the LISTEN state. Address and port are hexadecimal:
      // "0100007F:1F90" gives port 0x1F90 = 8080.
      if (colon == std::string::npos || state != "0A") continue;
      ports[inode] = std::stoi(local.substr(colon + 1), nullptr, 16);
    }
  }
  return ports;
}

// True when process `pid` holds a socket listening on `port`.
bool Listens(pid_t pid, int port) {
  // A descriptor of a socket is a link reading "socket:[INODE]", which ties the process to a row
  // of the tables. If the process is gone or a descriptor closes meanwhile, the error codes turn
  // that into an empty directory or an empty target, and neither matches.
  const std::map<std::string, int> ports = ListenerPorts();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    for (const auto& [inode, listening] : ports) {
      if (listening == port && target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// The port in a listening line, "Listening and serving NAME on
// [SCHEME://HOST:PORT]"; 0 when `out` holds none.
int PortOfListeningLine(const std::string& out) {
  const size_t line = out.find("Listening and serving ");
  if (line == std::string::npos) return 0;
  const size_t close = out.find("]\n", line);
  if (close == std::string::npos) return 0;
  const size_t colon = out.rfind(':', close);
  // A colon before the listening line belongs to earlier output and is not taken for the port's.
  if (colon == std::string::npos || colon < line) return 0;
  return std::atoi(out.substr(colon + 1, close - colon - 1).c_str());
}

}  // namespace

int ListeningPort(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Both the tables and the descriptors are read anew in each round, since the socket may appear
  // at any time. With several listeners, the first one met in the descriptor directory decides.
  for (;;) {
    const std::map<std::string, int> ports = ListenerPorts();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      for (const auto& [inode, port] : ports) {
        if (target == "socket:[" + inode + "]") return port;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(20ms);
  }
}

// The child's exec returns only on failure, and _exit then ends it without running the test
// program's exit handlers. The 600 seconds bound how long a sleeper can outlive a test that died
// before the destructor ran.
Sleeper::Sleeper() {
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Sleeper::~Sleeper() {
  // After a failed fork `pid_` is -1, and kill(-1) would signal every process the user may signal.
  // Otherwise the child is also reaped, as a zombie would keep its /proc entry.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// The command line is put together in order: the namespace wrapper, the launcher, the binary, -c
// with the config file, then the caller's own arguments. The Host is not kept, but its directories
// stay in use by the child, so it has to outlive the run.
Exporter::Exporter(Options options) {
  port_ = options.port;
  systemPort_ = options.port == 0;
  const Host& host = options.host != nullptr ? *options.host : emptyHost_;
  std::vector<std::pair<std::string, std::string>> binds = options.binds;
  binds.insert(binds.begin(), {options.blockDevices.empty()
                                   ? std::string(CORVID_SOURCE_DIR) + "/tests/fixtures/sysblock"
                                   : options.blockDevices,
                               "/sys/dev/block"});
  std::vector<std::string> args = testing_support::InCgroupNamespace(
      host.CgroupRoot().string(), binds,
      options.privateVarLog ? "mount -t tmpfs tmpfs /var/log && " : "");
  args.insert(args.end(), options.launcher.begin(), options.launcher.end());
  args.push_back(options.binary.empty() ? std::string(CORVID_BINARY) : options.binary);
  const fs::path configPath = Dir() / "corvid.yaml";
  // A given config wins over the default one, and extraConfig is then ignored. It must itself name
  // the port in options.port and the path of LogPath() if the test uses Port() or Log(), because
  // neither is read back from it. With no config and writeDefaultConfig off, no -c is passed.
  if (options.config) {
    WriteFile(configPath, *options.config);
    args.push_back("-c");
    args.push_back(configPath.string());
  } else if (options.writeDefaultConfig) {
    // extraConfig follows the log section directly: text indented by two spaces extends that
    // section, while text at column 0 starts a new top-level key.
    WriteFile(configPath, "port: " + std::to_string(port_) +
                              "\nlog:\n  level: debug\n  log_path: " + LogPath().string() +
                              "\n  max_size: 10MB\n  max_age: 168h\n" + options.extraConfig);
    args.push_back("-c");
    args.push_back(configPath.string());
  }
  for (auto& a : options.args) args.push_back(a);

  // BinDir comes first so that the Host's lxc-ls is found before an installed one; the rest of
  // PATH stays for the wrapper's and launcher's programs.
  const std::string path = host.BinDir().string() + ":" + std::getenv("PATH");
  const std::string out = (Dir() / "stdout").string(), err = (Dir() / "stderr").string();
  const int fileLimit = options.fileLimit;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Set after the fork, so the test process keeps its own limit. It survives exec and thus holds
    // for the wrapper and launcher as well as for corvid.
    if (fileLimit > 0) {
      const rlimit lim{static_cast<rlim_t>(fileLimit), static_cast<rlim_t>(fileLimit)};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("COLUMNS");
    int in = ::open("/dev/null", O_RDONLY);
    // Standard output and error go to files rather than pipes, so the child cannot block on a full
    // pipe and a test can read them at any time, even after the process has ended.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::chdir(Dir().c_str());
    // The pointers refer to the strings in `args`, which must not change before the exec. execvp
    // needs the null pointer as the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
}

Exporter::~Exporter() {
  // A set `status_` means the child was already reaped and its pid may belong to another process
  // by now. Otherwise it is killed and reaped here, before the members, and with them its
  // directory, are destroyed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

bool Exporter::WaitReady(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The listening line comes before the socket is open, and another
    // process may listen on the same port: only our own listener counts.
    const std::string out = Stdout();
    if (out.find("Listening and serving") != std::string::npos) {
      // Gives 0 while the line is incomplete; the check below then fails and the next round reads
      // the output again.
      if (systemPort_) port_ = PortOfListeningLine(out);
      if (port_ != 0 && Listens(pid_, port_)) return true;
    }
    int st = 0;
    // A child that ends early stops the wait at once. Its status can be collected only once, so it
    // is stored for Wait() and the destructor.
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137, while
      // exit(3) gives 3.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A status collected earlier, here or in WaitReady, is returned at once. The polling with WNOHANG
// stands in for a timeout, which waitpid does not have.
std::optional<int> Exporter::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void Exporter::Signal(int signal) {
  // Until the child is reaped its pid cannot be reused, so an unset `status_` means the signal
  // cannot reach a stranger.
  if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

std::string Exporter::Stdout() const { return ReadFile(Dir() / "stdout"); }
std::string Exporter::Stderr() const { return ReadFile(Dir() / "stderr"); }
std::string Exporter::Log() const { return ReadFile(LogPath()); }

bool Exporter::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileText(LogPath(), text, timeout);
}

bool WaitForFileText(const fs::path& path, const std::string& text,
                     std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // The whole file is read each round, so text that arrives in two writes is still found, and so
    // is text that was there before the call.
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Names are stored in lower case and compared exactly, so ask for "content-type". An absent header
// and an empty one both give "".
std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

namespace {
// One per thread, so that requests running in parallel do not overwrite each other's reason.
thread_local std::string requestFailure;
}  // namespace

std::string RequestFailure() { return requestFailure; }

// "Connection: close" makes the end of the stream the end of the response, so Content-Length is
// not consulted. MSG_NOSIGNAL turns a write to a closed connection into an error instead of a
// SIGPIPE that would end the test program.
std::optional<Response> Request(int port, const std::string& method, const std::string& target,
                                const std::map<std::string, std::string>& headers) {
  requestFailure.clear();
  const int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) {
    requestFailure =
        std::string("connect to port ") + std::to_string(port) + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // These are added to the fixed headers and do not replace them: a Host passed in goes out as a
  // second Host line.
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  // Saved before close(), which may set errno itself.
  const int recvErr = n < 0 ? errno : 0;
  ::close(fd);

  const size_t headEnd = raw.find("\r\n\r\n");
  // A receive error counts only if the header is incomplete; after a whole header, whatever body
  // has arrived is returned.
  if (headEnd == std::string::npos) {
    requestFailure = "connection ended (" +
                     std::string(recvErr != 0 ? std::strerror(recvErr) : "closed") + ") after " +
                     std::to_string(raw.size()) + " bytes without a whole header: " + raw;
    return std::nullopt;
  }
  Response res;
  std::istringstream head(raw.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the three characters after the first space are the status.
  res.status = std::atoi(line.substr(line.find(' ') + 1, 3).c_str());
  while (std::getline(head, line)) {
    // getline splits at '\n' and leaves the '\r', except on the last header line, whose line end
    // was cut off at `headEnd`.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    // For an empty or all-blank value the search gives npos, and the erase then clears the whole
    // string.
    value.erase(0, value.find_first_not_of(' '));
    // Of a repeated header, the last value stays.
    res.headers[name] = value;
  }
  // The body is kept as received; a compressed one still has to go through Gunzip or Unzstd.
  res.body = raw.substr(headEnd + 4);
  return res;
}

std::string RawExchange(int port, const std::string& bytes) {
  const int fd = testing_support::ConnectLoopback(port);
  if (fd < 0) return "";
  // The second applies to each recv anew, so a server that keeps sending small pieces can hold the
  // loop for longer. A refused connection and a silent server both give "".
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string Gunzip(const std::string& data) {
  std::string out;
  // The marker takes the place of partial output, so a comparison with the expected text fails and
  // shows why.
  return corvid::testing_support::Gunzip(data, out) ? out : "<gunzip failed>";
}

std::string Unzstd(const std::string& data) {
  std::string out;
  return corvid::testing_support::Unzstd(data, out) ? out : "<unzstd failed>";
}

std::map<std::string, std::string> ParseSamples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Label values may contain spaces, so the last one separates the value: `up{name="my box"} 1`
    // gives the key `up{name="my box"}` and "1". A trailing timestamp would be taken for the
    // value. Of a repeated sample, the last stays.
    const size_t sp = line.rfind(' ');
    samples[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return samples;
}

// Lines come back in their order and without the newline; an empty needle matches each of them.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace corvid::e2e
