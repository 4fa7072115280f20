#pragma once

// Runs the real corvid binary the way an operator does, in a private mount
// namespace with a fixture tree bound over /sys/fs/cgroup and a fake lxc-ls
// first on PATH, and talks HTTP to it over loopback.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/namespaced_init.h"

namespace corvid::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& content);
std::string ReadFile(const fs::path& path);

// A cgroup tree and a fake lxc-ls.
class Host {
 public:
  Host();
  const fs::path& CgroupRoot() const { return cgroup_; }
  const fs::path& BinDir() const { return bin_; }
  // Creates the container's directory with the given statistics files.
  void AddContainer(const std::string& name, const std::map<std::string, std::string>& files);
  // Creates a cgroup directory at `dir` below the root ("lxc.payload.web",
  // "lxc/web") with the given statistics files.
  void AddCgroup(const std::string& dir, const std::map<std::string, std::string>& files);
  // Makes lxc-ls print `output` and exit with `status`; asked for the init
  // pids (-f), it prints only the header.
  void SetListing(const std::string& output, int status = 0);
  // Makes lxc-ls the shell script `body`, or the whole `script` with its own
  // "#!" line.
  void SetListingScript(const std::string& body);
  void SetListingProgram(const std::string& script);

 private:
  TempDir dir_;
  fs::path cgroup_;
  fs::path bin_;
};

// The statistics files of a container as a 6.x kernel writes them; values
// derive from `seed` so containers differ.
std::map<std::string, std::string> RealisticFiles(int seed);

// RealisticFiles and every further file the optional groups read, as a 6.x
// kernel writes them with the memory, CPU, pids and I/O controllers enabled,
// swap accounting on and PSI on; every limit is set but io.max, which is
// empty (no device limited).
std::map<std::string, std::string> FullFiles(int seed);

struct Options {
  std::vector<std::string> args;      // command-line options
  std::optional<std::string> config;  // YAML; written to a file and passed with -c
  bool writeDefaultConfig = true;     // when no config: a minimal one with port and log path
  std::string extraConfig;            // YAML appended to that minimal one
  const Host* host = nullptr;         // none: an empty host (no containers)
  // The port it is configured to listen on. 0 lets the system pick a free
  // one, which the listening line tells and Port() gives after WaitReady:
  // nothing can take it between the choice and the listening.
  int port = 0;
  bool privateVarLog = false;  // a private tmpfs over /var/log
  int fileLimit = 0;           // RLIMIT_NOFILE, soft and hard; 0: inherited
  // Files bound over others in corvid's private mount namespace, source
  // first: a fixture's /proc/PID/cgroup for a process of the test, say.
  std::vector<std::pair<std::string, std::string>> binds;
  // The tree bound over /sys/dev/block, so that what the I/O families make
  // of the fixtures' devices does not depend on the machine's disks: by
  // default tests/fixtures/sysblock (sda, sdb, nvme0n1 whose partition holds
  // dm-0, and dm-0).
  std::string blockDevices;
  // Words run in place of corvid that then execute it (a sandbox stand-in),
  // and the path corvid is executed by; empty: the built binary itself.
  std::vector<std::string> launcher;
  std::string binary;
};

// A process that sleeps until the object goes: a container's init as far as
// its process id and its /proc entry go.
class Sleeper {
 public:
  Sleeper();
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A container's init as the kernel shows one (tests/support/namespaced_init.h).
using testing_support::NamespacedInit;

class Exporter {
 public:
  explicit Exporter(Options options);
  ~Exporter();  // kills the process if it still runs

  // The port it listens on; with a system-picked port, 0 until WaitReady.
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const fs::path& Dir() const { return dir_.path(); }
  fs::path LogPath() const { return dir_.path() / "corvid.log"; }

  // Waits until the listening line shows and the process itself listens on
  // its port (not merely some process: ports are shared with other tests).
  // With a system-picked port, the port is read from the line.
  bool WaitReady(std::chrono::milliseconds timeout = 15s);
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 15s);
  void Signal(int signal);

  std::string Stdout() const;
  std::string Stderr() const;
  std::string Log() const;
  // Waits until the log file holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;

 private:
  TempDir dir_;
  Host emptyHost_;
  int port_ = 0;
  bool systemPort_ = false;  // configured with port 0
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until the file at `path` holds `text`.
bool WaitForFileText(const fs::path& path, const std::string& text,
                     std::chrono::milliseconds timeout = 10s);

// True once the process `pid` has ended (a zombie left to whoever inherited
// it counts as ended), waiting up to `timeout` for that.
bool ProcessGone(pid_t pid, std::chrono::milliseconds timeout = 2s);

// The pids written one per line to `file`.
std::vector<pid_t> ReadPids(const fs::path& file);

// The port of a TCP socket that process `pid` listens on, once it does,
// waiting up to `timeout`; 0 when it does not. For a program told to listen
// on port 0 that does not say which port it got.
int ListeningPort(pid_t pid, std::chrono::milliseconds timeout = 30s);

struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& name) const;
};

// One request over a fresh connection (Connection: close). nullopt when the
// connection failed; RequestFailure() then says how.
std::optional<Response> Request(int port, const std::string& method, const std::string& target,
                                const std::map<std::string, std::string>& headers = {});

// Why this thread's last Request gave nullopt: the connect refused (nothing
// listens: the server is gone), or what came before the connection ended
// without a whole header.
std::string RequestFailure();

// Sends `bytes` as they are over a fresh connection and gives whatever comes
// back until the server closes it (or one second passes).
std::string RawExchange(int port, const std::string& bytes);

std::string Gunzip(const std::string& data);
std::string Unzstd(const std::string& data);

// Samples of a text exposition: "name{labels}" → value text.
std::map<std::string, std::string> ParseSamples(const std::string& text);

// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

}  // namespace corvid::e2e
