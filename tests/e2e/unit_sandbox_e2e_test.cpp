// corvid inside the packaged unit's sandbox, without systemd: the launcher
// (unit_sandbox.cpp) reads packaging/corvid.service and applies its
// directives before it executes corvid, so this follows the unit when it
// changes. First the stand-in itself is checked against probes of what each
// directive forbids; then the groups that read a container's init (state,
// network, filesystem) must still give every sample, over fixture inits that
// are real processes in PID, network and mount namespaces of their own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/proc_text.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRootMiB = 16;
const std::string kUnit = std::string(CORVID_SOURCE_DIR) + "/packaging/corvid.service";

// The last value of each [Service] directive of the unit.
std::map<std::string, std::string> UnitDirectives() {
  std::ifstream in(kUnit);
  std::map<std::string, std::string> out;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    const size_t eq = line.find('=');
    if (section == "[Service]" && eq != std::string::npos) {
      out[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return out;
}

bool UnitSays(const std::string& key, const std::string& value) {
  const auto d = UnitDirectives();
  auto it = d.find(key);
  return it != d.end() && it->second == value;
}

// The capabilities the unit's directives take from the bounding set, as
// systemd documents them: CapabilityBoundingSet= and what the Protect* and
// PrivateDevices directives imply.
std::set<int> DroppedCapabilities() {
  const auto d = UnitDirectives();
  std::set<int> out;
  const std::vector<std::pair<std::string, std::vector<int>>> implied = {
      {"PrivateDevices", {CAP_MKNOD, CAP_SYS_RAWIO}},
      {"ProtectKernelModules", {CAP_SYS_MODULE}},
      {"ProtectKernelLogs", {CAP_SYSLOG}},
      {"ProtectClock", {CAP_SYS_TIME, CAP_WAKE_ALARM}},
  };
  for (const auto& [key, caps] : implied) {
    auto it = d.find(key);
    if (it != d.end() && it->second == "yes") out.insert(caps.begin(), caps.end());
  }
  auto it = d.find("CapabilityBoundingSet");
  if (it != d.end()) {
    std::string v = it->second;
    const bool invert = !v.empty() && v[0] == '~';
    if (invert) v = v.substr(1);
    std::set<int> listed;
    std::istringstream words(v);
    std::string w;
    while (words >> w) {
      cap_value_t c;
      if (cap_from_name(w.c_str(), &c) == 0) listed.insert(c);
    }
    for (int c = 0; c <= CAP_LAST_CAP; ++c) {
      if (invert == (listed.count(c) != 0)) out.insert(c);
    }
  }
  return out;
}

// A hexadecimal mask line ("CapBnd:\t...") of /proc/PID/status.
std::uint64_t StatusMask(pid_t pid, const std::string& key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in /proc/" << pid << "/status";
  return 0;
}

std::string StatusLine(pid_t pid, const std::string& key) {
  for (const auto& line : LinesWith(ReadFile("/proc/" + std::to_string(pid) + "/status"), key)) {
    if (line.rfind(key + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", key.size() + 1));
    }
  }
  return "";
}

std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> out;
  for (const auto& [key, value] : ParseSamples(body)) out[key] = std::stod(value);
  return out;
}

// The start of process `pid` in seconds since the epoch.
double StartSeconds(pid_t pid) {
  using testing_support::BootTimeIn;
  using testing_support::StartTicksIn;
  return static_cast<double>(BootTimeIn(ReadFile("/proc/stat"))) +
         static_cast<double>(StartTicksIn(ReadFile("/proc/" + std::to_string(pid) + "/stat"))) /
             static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The exit status of `command` run by the shell through the launcher, in
// a private mount namespace of its own so that nothing reaches the machine.
int InSandbox(const std::string& command) {
  const std::string line = std::string(CORVID_UNIT_SANDBOX) + " '" + kUnit + "' -- sh -c '" +
                           command + "' >/dev/null 2>&1";
  const int status = std::system(("unshare -m --propagation private " + line).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int OnHost(const std::string& command) {
  const int status = std::system(
      ("unshare -m --propagation private sh -c '" + command + "' >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test's files live below /run, which the sandbox leaves readable:
// PrivateTmp= hides /tmp, ProtectHome= /root, where a build tree may be.
class UnitSandboxE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/run/corvid-sandbox-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    base_ = dir;
    // Another user than root must reach the test's files too.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ::setenv("TMPDIR", base_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    dir_ = std::make_unique<TempDir>();
    host_ = std::make_unique<Host>();
    for (const fs::path& d : {dir_->path(), host_->BinDir().parent_path()}) {
      fs::permissions(d, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    }
  }

  // Two containers whose inits are real processes: web in network and mount
  // namespaces of its own, its root a tmpfs of kRootMiB, with a veth pair
  // inside that has sent datagrams; db sharing the host's network, its init
  // in init.scope below its directory. A third, mail, is defined and stopped.
  // False with `why` where this machine cannot make them.
  bool MakeContainers(std::string& why) {
    if (!web_.Start(why) || !db_.Start(why)) return false;
    WriteFile(dir_->path() / "batch",
              "link add a0 type veth peer name b0\n"
              "addr add 169.254.99.1/24 dev a0\n"
              "link set a0 up\n"
              "link set b0 up\n"
              "neigh add 169.254.99.2 lladdr 02:00:00:00:00:02 dev a0 nud permanent\n");
    if (web_.InNet("ip -batch " + (dir_->path() / "batch").string()) != 0 ||
        web_.InNet("bash -c 'for i in 1 2 3 4 5; do echo x > /dev/udp/169.254.99.2/9; done'") !=
            0) {
      why = "no veth pair in the init's network namespace";
      return false;
    }
    auto webFiles = FullFiles(0);
    webFiles["cgroup.procs"] =
        std::to_string(web_.Unshare()) + "\n" + std::to_string(web_.Pid()) + "\n";
    webFiles["cgroup.events"] = "populated 1\nfrozen 1\n";
    host_->AddContainer("web", webFiles);
    auto dbFiles = FullFiles(1);
    dbFiles["cgroup.procs"] = "";
    dbFiles["cgroup.events"] = "populated 1\nfrozen 0\n";
    host_->AddContainer("db", dbFiles);
    WriteFile(host_->CgroupRoot() / "db/init.scope/cgroup.procs", std::to_string(db_.Pid()) + "\n");
    host_->SetListing("web\ndb\n");
    lxcpath_ = dir_->path() / "lxc";
    WriteFile(lxcpath_ / "web/config", "lxc.start.auto = 1\n");
    WriteFile(lxcpath_ / "db/config", "lxc.net.0.type = none\n");
    WriteFile(lxcpath_ / "mail/config", "lxc.start.auto = 1\n");
    return true;
  }

  // corvid started by the launcher in the sandbox of `unit`, the three
  // groups on. Its log goes where the unit lets it write, /var/log (a
  // directory of the test bound there); the binary and the configuration
  // are in the test's directory, which the sandbox does not hide.
  std::unique_ptr<Exporter> StartInSandbox(const std::string& unit) {
    logDir_ = dir_->path() / "log";
    fs::create_directories(logDir_);
    fs::permissions(logDir_, fs::perms::all);
    const fs::path binary = dir_->path() / "corvid";
    WriteFile(binary, "");
    const fs::path config = dir_->path() / "corvid.yaml";
    WriteFile(config,
              "port: 0\nlog:\n  level: debug\n  log_path: /var/log/corvid.log\n"
              "lxc_paths: ['" +
                  lxcpath_.string() +
                  "']\ncollectors: {state: true, network: true, filesystem: true, "
                  "self: true}\n");
    return std::make_unique<Exporter>(
        Options{.args = {"-c", config.string()},
                .writeDefaultConfig = false,
                .host = host_.get(),
                .binds = {{logDir_.string(), "/var/log"}, {CORVID_BINARY, binary.string()}},
                .launcher = {CORVID_UNIT_SANDBOX, unit, "--"},
                .binary = binary.string()});
  }
  std::string Log() const { return ReadFile(logDir_ / "corvid.log"); }

  static inline std::string base_;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Host> host_;
  NamespacedInit web_{{.ownNet = true, .rootMiB = kRootMiB}};
  NamespacedInit db_{{.ownNet = false, .rootMiB = 0}};
  fs::path lxcpath_;
  fs::path logDir_;
};

// Each row: a directive of the unit, a shell command, whether it must
// succeed in the sandbox, and (where it is harmless on the machine) whether
// it succeeds outside it, so that a failure in the sandbox is the
// directive's doing. A row whose directive the unit does not set is not run.
TEST_F(UnitSandboxE2E, TheStandInAppliesTheUnitsDirectives) {
  if (std::system("command -v unshare >/dev/null && command -v nsenter >/dev/null && "
                  "command -v ip >/dev/null") != 0) {
    GTEST_SKIP() << "unshare, nsenter or ip is not installed";
  }
  const fs::path marker = "/tmp/corvid-sandbox-marker-" + std::to_string(::getpid());
  WriteFile(marker, "x");
  enum Outside { kNotRun, kFails, kSucceeds };
  struct Probe {
    std::string key, value, command;
    bool inSandbox;
    Outside onHost;
  };
  const std::string onlyServiceDevices =
      "test -c /dev/null && ! ls /dev | grep -qvxE "
      "\"null|zero|full|random|urandom|tty|pts|shm|mqueue|fd|stdin|stdout|stderr\"";
  const std::vector<Probe> probes = {
      {"RestrictNamespaces", "yes", "unshare -n true", false, kSucceeds},
      {"RestrictNamespaces", "yes", "unshare -m true", false, kSucceeds},
      {"RestrictNamespaces", "yes", "nsenter -t $$ -n true", false, kSucceeds},
      {"ProtectSystem", "strict", "touch /etc/corvid-sandbox-probe", false, kNotRun},
      {"ProtectSystem", "strict", "test -r /etc/passwd", true, kSucceeds},
      {"ReadWritePaths", "/var/log /run/lxc", "test -w /var/log && test -w /run/lxc", true,
       kNotRun},
      {"PrivateTmp", "yes", "test -e " + marker.string(), false, kSucceeds},
      {"PrivateTmp", "yes", "touch /tmp/probe", true, kSucceeds},
      {"ProtectHome", "yes", "stat -c %a /root | grep -qx 0", true, kNotRun},
      {"PrivateDevices", "yes", onlyServiceDevices, true, kNotRun},
      {"ProtectKernelTunables", "yes", "cat /proc/sys/vm/swappiness >/proc/sys/vm/swappiness",
       false, kSucceeds},
      {"ProtectControlGroups", "yes", "mkdir /sys/fs/cgroup/corvid-sandbox-probe", false, kNotRun},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6", "ip link show lo", false, kSucceeds},
      {"NoNewPrivileges", "yes", "grep -qx \"NoNewPrivs:.1\" /proc/self/status", true, kFails},
  };
  int run = 0;
  for (const auto& p : probes) {
    if (!UnitSays(p.key, p.value)) continue;
    ++run;
    if (p.onHost != kNotRun) {
      EXPECT_EQ(OnHost(p.command) == 0, p.onHost == kSucceeds) << "on the host: " << p.command;
    }
    EXPECT_EQ(InSandbox(p.command) == 0, p.inSandbox)
        << p.key << "=" << p.value << ": " << p.command;
  }
  fs::remove(marker);
  EXPECT_GT(run, 0) << "no probe matched a directive of " << kUnit;
  // A directive the stand-in does not know makes it refuse to run at all.
  const fs::path unit = dir_->path() / "unknown.service";
  WriteFile(unit, ReadFile(kUnit) + "\n[Service]\nProtectProc=invisible\n");
  const int status = std::system(
      (std::string(CORVID_UNIT_SANDBOX) + " " + unit.string() + " -- true 2>/dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

// The groups that read a container's init, answered from inside the
// sandbox: what the kernel's own files say, read before and after.
TEST_F(UnitSandboxE2E, GroupsReadTheInitsUnderTheUnitsDirectives) {
  std::string why;
  if (!MakeContainers(why)) GTEST_SKIP() << why;
  const auto exporter = StartInSandbox(kUnit);
  Exporter& ex = *exporter;
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const NamespacedInit& web = web_;
  const NamespacedInit& db = db_;

  // corvid runs in the sandbox: no capability the unit takes away, and the
  // filters and no_new_privs in place.
  const std::uint64_t bounding = StatusMask(ex.Pid(), "CapBnd");
  const std::uint64_t effective = StatusMask(ex.Pid(), "CapEff");
  const std::set<int> dropped = DroppedCapabilities();
  ASSERT_FALSE(dropped.empty()) << kUnit << " takes no capability away";
  for (int cap : dropped) {
    EXPECT_EQ(bounding & (1ull << cap), 0u) << cap_to_name(cap) << " in CapBnd";
    EXPECT_EQ(effective & (1ull << cap), 0u) << cap_to_name(cap) << " in CapEff";
  }
  EXPECT_EQ(StatusLine(ex.Pid(), "Seccomp"), "2");
  // The unit's system call list is a filter of its own where systemd-analyze
  // can expand its groups, beside the one of the other restrictions.
  const bool listed = UnitDirectives().count("SystemCallFilter") != 0 &&
                      std::system("systemd-analyze syscall-filter @default >/dev/null 2>&1") == 0;
  // Filters a container running the tests holds already are inherited; a
  // kernel before 5.9 does not count them.
  const std::string own = StatusLine(::getpid(), "Seccomp_filters");
  if (!own.empty()) {
    EXPECT_EQ(StatusLine(ex.Pid(), "Seccomp_filters"),
              std::to_string(std::stoi(own) + (listed ? 2 : 1)));
  }
  if (UnitSays("NoNewPrivileges", "yes")) {
    EXPECT_EQ(StatusLine(ex.Pid(), "NoNewPrivs"), "1");
  }

  const std::string netDev = "/proc/" + std::to_string(web.Pid()) + "/net/dev";
  const std::string before = ReadFile(netDev);
  auto res = Request(ex.Port(), "GET", "/metrics");
  const std::string after = ReadFile(netDev);
  ASSERT_TRUE(res && res->status == 200);
  const auto m = Samples(res->body);
  const auto value = [&](const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) {
      ADD_FAILURE() << "no sample " << key << "\n" << res->body << "\n" << Log();
      return -1.0;
    }
    return it->second;
  };

  // state: the lxcpath, cgroup.events, and each init's start (db's found in
  // init.scope below its directory).
  const std::vector<std::tuple<std::string, double, double>> state = {
      {"web", 1, 1}, {"db", 1, 0}, {"mail", 0, 1}};
  for (const auto& [name, running, autostart] : state) {
    EXPECT_EQ(value("lxc_container_running{name=\"" + name + "\"}"), running) << name;
    EXPECT_EQ(value("lxc_container_autostart{name=\"" + name + "\"}"), autostart) << name;
  }
  EXPECT_EQ(value("lxc_container_frozen{name=\"web\"}"), 1);
  for (const auto& [name, pid] : {std::pair{"web", web.Pid()}, std::pair{"db", db.Pid()}}) {
    EXPECT_NEAR(value(std::string("lxc_container_start_time_seconds{name=\"") + name + "\"}"),
                StartSeconds(pid), 0.01)
        << name;
  }

  // network: another namespace's /proc/PID/net/dev, with no setns.
  const std::vector<std::pair<std::string, int>> columns = {
      {"receive_bytes", 0}, {"receive_packets", 1}, {"transmit_bytes", 8}, {"transmit_packets", 9}};
  testing_support::ExpectNetworkBetween(value, "web", before, after, {"a0", "b0"}, columns);
  EXPECT_GE(value("lxc_network_transmit_packets_total{name=\"web\",interface=\"a0\"}"), 5);

  // filesystem: statvfs through /proc/PID/root, which needs ptrace access.
  EXPECT_EQ(value("lxc_filesystem_size_bytes{name=\"web\"}"), kRootMiB * 1024.0 * 1024.0);
  EXPECT_GT(value("lxc_filesystem_avail_bytes{name=\"web\"}"), 0);

  for (const char* group : {"state", "network", "filesystem"}) {
    EXPECT_EQ(value(std::string("lxc_scrape_collector_success{collector=\"") + group + "\"}"), 1)
        << group;
  }
  ASSERT_TRUE(WaitForFileText(logDir_ / "corvid.log", "Get container web filesystem")) << Log();
  EXPECT_THAT(Log(), Not(HasSubstr("[WARNING]")));
  EXPECT_THAT(Log(), Not(HasSubstr("[ERROR]")));
}

// The same sandbox with corvid run as another user than root: the reads
// through /proc/PID/root (filesystem) and /proc/PID/ns/net (network, to tell
// a container that shares corvid's namespace) need ptrace access to the
// init, which CAP_SYS_PTRACE gives; the state group needs none.
TEST_F(UnitSandboxE2E, AnotherUserNeedsPtraceForNetworkAndFilesystem) {
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  std::string why;
  if (!MakeContainers(why)) GTEST_SKIP() << why;
  struct Case {
    std::string directives;
    bool ptrace;
  };
  const std::vector<Case> cases = {
      {"User=nobody\n", false},
      {"User=nobody\nAmbientCapabilities=CAP_SYS_PTRACE\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const fs::path unit = dir_->path() / "corvid.service";
    WriteFile(unit, ReadFile(kUnit) + "\n[Service]\n" + c.directives);
    fs::remove(dir_->path() / "log" / "corvid.log");
    const auto ex = StartInSandbox(unit.string());
    ASSERT_TRUE(ex->WaitReady()) << ex->Stderr();
    EXPECT_THAT(StatusLine(ex->Pid(), "Uid"), ::testing::StartsWith("65534"));
    const std::uint64_t effective = StatusMask(ex->Pid(), "CapEff");
    EXPECT_EQ(effective, c.ptrace ? 1ull << CAP_SYS_PTRACE : 0u);
    auto res = Request(ex->Port(), "GET", "/metrics");
    ASSERT_TRUE(res && res->status == 200);
    const auto m = Samples(res->body);
    EXPECT_EQ(m.count("lxc_container_running{name=\"mail\"}"), 1u) << res->body;
    EXPECT_EQ(m.count("lxc_container_start_time_seconds{name=\"web\"}"), 1u) << res->body;
    EXPECT_EQ(m.count("lxc_filesystem_size_bytes{name=\"web\"}"), c.ptrace ? 1u : 0u) << res->body;
    EXPECT_EQ(m.count("lxc_network_receive_bytes_total{name=\"web\",interface=\"a0\"}"),
              c.ptrace ? 1u : 0u)
        << res->body;
    ASSERT_TRUE(WaitForFileText(logDir_ / "corvid.log", "Get container web filesystem")) << Log();
    if (c.ptrace) {
      EXPECT_THAT(Log(), Not(HasSubstr("[WARNING]")));
    } else {
      EXPECT_THAT(Log(), HasSubstr("statvfs /proc/" + std::to_string(web_.Pid()) +
                                   "/root/: permission denied"));
      EXPECT_THAT(Log(), HasSubstr("stat /proc/" + std::to_string(web_.Pid()) +
                                   "/ns/net: permission denied"));
    }
  }
}

}  // namespace
}  // namespace corvid::e2e
