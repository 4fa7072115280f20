// The groups of what a container is beside its cgroup (state, network,
// filesystem) as a scraper sees them: the real binary over a fixture cgroup
// tree whose cgroup.procs name real processes of the test, each PID 1 of a
// PID namespace of its own, and an lxcpath that defines stopped containers
// too. What corvid answers is compared with the kernel's own files read
// before and after the scrape.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/proc_text.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kRootMiB = 16;

// "name{labels} value" lines of an answer, comments left out.
std::map<std::string, double> Samples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Field 22 of /proc/PID/stat.
std::uint64_t StartTicks(pid_t pid) {
  return testing_support::StartTicksIn(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
}

std::uint64_t BootTime() { return testing_support::BootTimeIn(ReadFile("/proc/stat")); }

class ContainerStateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!web_.Start(why) || !db_.Start(why)) GTEST_SKIP() << why;
    // A veth pair with both ends inside web's namespace: what a0 sends, b0
    // receives. Nothing leaves the namespace.
    WriteFile(dir_.path() / "batch",
              "link add a0 type veth peer name b0\n"
              "addr add 169.254.99.1/24 dev a0\n"
              "link set lo up\n"
              "link set a0 up\n"
              "link set b0 up\n"
              "neigh add 169.254.99.2 lladdr 02:00:00:00:00:02 dev a0 nud permanent\n");
    ASSERT_EQ(web_.InNet("ip -batch " + (dir_.path() / "batch").string()), 0);
    ASSERT_EQ(web_.InNet("bash -c 'for i in 1 2 3 4 5; do echo x > /dev/udp/169.254.99.2/9; done'"),
              0);

    auto web = FullFiles(0);
    // unshare first: the first process listed is not the init.
    web["cgroup.procs"] = std::to_string(web_.Unshare()) + "\n" + std::to_string(web_.Pid()) + "\n";
    web["cgroup.events"] = "populated 1\nfrozen 1\n";
    host_.AddContainer("web", web);
    // db's init is in init.scope below its directory, as with systemd inside.
    auto db = FullFiles(1);
    db["cgroup.procs"] = "";
    db["cgroup.events"] = "populated 1\nfrozen 0\n";
    host_.AddContainer("db", db);
    WriteFile(host_.CgroupRoot() / "db/init.scope/cgroup.procs", std::to_string(db_.Pid()) + "\n");
    host_.SetListing("web\ndb\n");

    lxcpath_ = dir_.path() / "lxc";
    WriteFile(lxcpath_ / "web/config", "lxc.uts.name = web\nlxc.start.auto = 1\n");
    WriteFile(lxcpath_ / "db/config", "lxc.net.0.type = none\n");
    WriteFile(lxcpath_ / "mail/config", "# stopped\n  lxc.start.auto=1\n");
    WriteFile(lxcpath_ / "old/config", "lxc.start.auto = 1\nlxc.start.auto = 0\n");
    fs::create_directories(lxcpath_ / "notes");  // no config: no container
  }

  std::string Config() const {
    return "lxc_paths: ['" + lxcpath_.string() +
           "']\ncollectors: {state: true, network: true, filesystem: true, self: true}\n";
  }

  TempDir dir_;
  NamespacedInit web_{{.ownNet = true, .rootMiB = kRootMiB}};
  NamespacedInit db_{{.ownNet = false, .rootMiB = 0}};
  Host host_;
  fs::path lxcpath_;
};

TEST_F(ContainerStateE2E, AnswersWhatTheKernelSays) {
  Exporter ex({.extraConfig = Config(), .host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const std::string netDev = "/proc/" + std::to_string(web_.Pid()) + "/net/dev";
  const std::string before = ReadFile(netDev);
  auto res = Request(ex.Port(), "GET", "/metrics");
  const std::string after = ReadFile(netDev);
  ASSERT_TRUE(res && res->status == 200);
  const auto m = Samples(res->body);
  const auto value = [&](const std::string& key) {
    auto it = m.find(key);
    if (it == m.end()) {
      ADD_FAILURE() << "no sample " << key << "\n" << res->body;
      return -1.0;
    }
    return it->second;
  };

  // Every defined container, and whether the listing gave it.
  const std::map<std::string, std::pair<double, double>> state = {
      {"web", {1, 1}}, {"db", {1, 0}}, {"mail", {0, 1}}, {"old", {0, 0}}};
  for (const auto& [name, want] : state) {
    EXPECT_EQ(value("lxc_container_running{name=\"" + name + "\"}"), want.first) << name;
    EXPECT_EQ(value("lxc_container_autostart{name=\"" + name + "\"}"), want.second) << name;
  }
  EXPECT_THAT(res->body, Not(HasSubstr("name=\"notes\"")));
  EXPECT_EQ(value("lxc_container_frozen{name=\"web\"}"), 1);
  EXPECT_EQ(value("lxc_container_frozen{name=\"db\"}"), 0);
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const auto& [name, pid] : {std::pair{"web", web_.Pid()}, std::pair{"db", db_.Pid()}}) {
    const double start = static_cast<double>(BootTime()) + StartTicks(pid) / ticks;
    EXPECT_NEAR(value(std::string("lxc_container_start_time_seconds{name=\"") + name + "\"}"),
                start, 0.01)
        << name;
  }

  // web's own interfaces, between what the kernel said before and after.
  const std::vector<std::pair<std::string, int>> columns = {
      {"receive_bytes", 0},    {"receive_packets", 1},  {"receive_errors", 2},
      {"receive_dropped", 3},  {"transmit_bytes", 8},   {"transmit_packets", 9},
      {"transmit_errors", 10}, {"transmit_dropped", 11}};
  testing_support::ExpectNetworkBetween(value, "web", before, after, {"a0", "b0"}, columns);
  EXPECT_GE(value("lxc_network_transmit_packets_total{name=\"web\",interface=\"a0\"}"), 5);
  EXPECT_GE(value("lxc_network_receive_packets_total{name=\"web\",interface=\"b0\"}"), 5);
  EXPECT_THAT(res->body, HasSubstr("# TYPE lxc_network_receive_bytes_total counter\n"));
  EXPECT_THAT(res->body, Not(HasSubstr("interface=\"lo\"")));
  // db shares corvid's network namespace: its file is the host's.
  EXPECT_THAT(res->body, Not(HasSubstr("lxc_network_receive_bytes_total{name=\"db\"")));

  // web's root is its own tmpfs; db's is the file system of the lxcpath.
  EXPECT_EQ(value("lxc_filesystem_size_bytes{name=\"web\"}"), kRootMiB * 1024.0 * 1024.0);
  EXPECT_GT(value("lxc_filesystem_avail_bytes{name=\"web\"}"), 0);
  EXPECT_LT(value("lxc_filesystem_free_bytes{name=\"web\"}"), kRootMiB * 1024.0 * 1024.0);
  EXPECT_THAT(res->body, Not(HasSubstr("lxc_filesystem_size_bytes{name=\"db\"}")));
  for (const char* group : {"state", "network", "filesystem"}) {
    EXPECT_EQ(value(std::string("lxc_scrape_collector_success{collector=\"") + group + "\"}"), 1)
        << group;
  }

  ASSERT_TRUE(ex.WaitForLog("dir backend")) << ex.Log();
  const std::string log = ex.Log();
  EXPECT_THAT(log, HasSubstr("Container db network skipped: it shares corvid's network namespace"));
  EXPECT_THAT(log, HasSubstr("Container db file system skipped: its root is on the file system of "
                             "lxcpath " +
                             lxcpath_.string()));
  EXPECT_THAT(log, Not(HasSubstr("[WARNING]")));
}

// A container that stopped: its init gone, its cgroup.procs empty; it still
// has a cgroup directory (LXC removes it a moment later). No start time, no
// network, no file system, and no warning: a debug line says why.
TEST_F(ContainerStateE2E, AContainerWithoutInitHasNoProcessSamples) {
  WriteFile(host_.CgroupRoot() / "web/cgroup.procs", "");
  Exporter ex({.extraConfig = Config(), .host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res && res->status == 200);
  EXPECT_THAT(res->body, HasSubstr("lxc_container_running{name=\"web\"} 1\n"));
  for (const char* absent : {"lxc_container_start_time_seconds{name=\"web\"}",
                             "lxc_network_receive_bytes_total{name=\"web\"",
                             "lxc_filesystem_size_bytes{name=\"web\"}"}) {
    EXPECT_THAT(res->body, Not(HasSubstr(absent)));
  }
  // One debug line for the three groups.
  ASSERT_TRUE(ex.WaitForLog("Get container web filesystem: 0 samples")) << ex.Log();
  const std::string line =
      "Container web init not found: no process in cgroup.procs of /sys/fs/cgroup/web";
  const std::string log = ex.Log();
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_THAT(log, HasSubstr(line));
  EXPECT_THAT(log, Not(HasSubstr("[WARNING]")));
}

// A container restarted between two scrapes: its first init gone, a new one
// in its cgroup. The second scrape gives the new init's start time, though
// corvid kept the first init from the scrape before.
TEST_F(ContainerStateE2E, ARestartedContainerGetsItsNewStartTime) {
  Exporter ex({.extraConfig = Config(), .host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const auto startOf = [&](pid_t pid) {
    return static_cast<double>(BootTime()) + StartTicks(pid) / ticks;
  };
  const auto scrapedStart = [&] {
    auto res = Request(ex.Port(), "GET", "/metrics");
    if (!res || res->status != 200) return -1.0;
    const auto m = Samples(res->body);
    const auto it = m.find("lxc_container_start_time_seconds{name=\"web\"}");
    return it == m.end() ? -1.0 : it->second;
  };
  const double first = startOf(web_.Pid());
  EXPECT_NEAR(scrapedStart(), first, 0.01);
  EXPECT_NEAR(scrapedStart(), first, 0.01);  // the init kept

  NamespacedInit restarted{{.ownNet = true, .rootMiB = 0}};
  std::string why;
  ASSERT_TRUE(restarted.Start(why)) << why;
  web_.Reap();
  WriteFile(host_.CgroupRoot() / "web/cgroup.procs",
            std::to_string(restarted.Unshare()) + "\n" + std::to_string(restarted.Pid()) + "\n");
  const double second = startOf(restarted.Pid());
  // Started after corvid was ready and had answered twice: ticks later.
  ASSERT_GT(second, first);
  EXPECT_NEAR(scrapedStart(), second, 0.01);
  EXPECT_THAT(ex.Log(), Not(HasSubstr("[WARNING]")));
}

}  // namespace
}  // namespace corvid::e2e
