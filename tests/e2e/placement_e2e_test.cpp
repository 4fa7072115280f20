// Where corvid reads a container that is not at a fixed place, or whose
// fixed place is ambiguous, as a scraper sees it: the real binary with a
// fixture cgroup tree, a fake lxc-ls that also answers the init ask, and
// fixture /proc/PID/cgroup files bound over those of sleeping processes that
// stand in for the containers' inits.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <link.h>

#include <map>
#include <memory>
#include <string>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::map<std::string, std::string> cpuOnly(long usage) {
  return {{"cpu.stat", "usage_usec " + std::to_string(usage) + "\nuser_usec 1\nsystem_usec 2\n"},
          {"cgroup.stat", "nr_descendants 0\nnr_dying_descendants 0\n"}};
}

class PlacementE2E : public ::testing::Test {
 protected:
  // A sleeping process whose /proc/PID/cgroup, as corvid sees it, names
  // `cgroup`; gives its pid.
  pid_t init(const std::string& cgroup) {
    inits_.push_back(std::make_unique<Sleeper>());
    const pid_t pid = inits_.back()->Pid();
    const fs::path file = files_.path() / ("cgroup." + std::to_string(pid));
    WriteFile(file, "0::" + cgroup + "\n");
    binds_.emplace_back(file.string(), "/proc/" + std::to_string(pid) + "/cgroup");
    return pid;
  }
  // A fake lxc-ls that logs its arguments and answers by them: `cases` is
  // the body of a shell case over "$*".
  void listing(const std::string& cases) {
    host_.SetListingScript("echo \"$*\" >> '" + runs().string() + "'\ncase \"$*\" in\n" + cases +
                           "*) exit 1 ;;\nesac\n");
  }
  fs::path runs() const { return files_.path() / "runs"; }
  std::map<std::string, std::string> scrape(Exporter& ex) {
    auto res = Request(ex.Port(), "GET", "/metrics");
    if (!res || res->status != 200) {
      ADD_FAILURE() << "scrape failed: " << ex.Log();
      return {};
    }
    return ParseSamples(res->body);
  }
  static std::string usage(const std::map<std::string, std::string>& samples,
                           const std::string& name) {
    const auto it = samples.find("lxc_cpu_usage{name=\"" + name + "\",type=\"usage\"}");
    return it == samples.end() ? "absent" : it->second;
  }

  Host host_;
  TempDir files_;
  std::vector<std::unique_ptr<Sleeper>> inits_;
  std::vector<std::pair<std::string, std::string>> binds_;
};

TEST_F(PlacementE2E, ReadsTheCgroupLxcGaveEachContainerInTheDefaultLxcPath) {
  // A leftover lxc.payload.stale from an earlier run; LXC started it at -1.
  host_.AddCgroup("lxc.payload.stale", cpuOnly(0));
  host_.AddCgroup("lxc.payload.stale-1", cpuOnly(5123));
  const pid_t stale = init("/lxc.payload.stale-1");
  // lxc.cgroup.dir = corvid-test.
  host_.AddCgroup("corvid-test/lxc.payload.grouped", cpuOnly(1200));
  const pid_t grouped = init("/corvid-test/lxc.payload.grouped");
  // systemd inside: its init sits in init.scope, a few of the container's usage.
  host_.AddCgroup("corvid-test/lxc.payload.systemd", cpuOnly(1400));
  host_.AddCgroup("corvid-test/lxc.payload.systemd/init.scope", cpuOnly(14));
  const pid_t systemd = init("/corvid-test/lxc.payload.systemd/init.scope");
  // Proxmox: lxc/<vmid>, the container's own view in lxc/<vmid>/ns.
  host_.AddCgroup("lxc/101", cpuOnly(1300));
  host_.AddCgroup("lxc/101/ns", cpuOnly(13));
  // Plain LXC.
  host_.AddCgroup("lxc.payload.plain", cpuOnly(1100));
  listing(
      "'--running') echo 101 grouped plain stale systemd ;;\n"
      "'-f -F NAME,PID --running') printf 'NAME PID\\n101 1\\ngrouped " +
      std::to_string(grouped) + "\\nplain 1\\nstale " + std::to_string(stale) + "\\nsystemd " +
      std::to_string(systemd) + "\\n' ;;\n");

  Exporter ex({.host = &host_, .binds = binds_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto samples = scrape(ex);
  EXPECT_EQ(usage(samples, "stale"), "5123");
  EXPECT_EQ(usage(samples, "grouped"), "1200");
  EXPECT_EQ(usage(samples, "systemd"), "1400");
  EXPECT_EQ(usage(samples, "101"), "1300");
  EXPECT_EQ(usage(samples, "plain"), "1100");
  // One listing and one init ask per scrape, whatever the families.
  EXPECT_EQ(ReadFile(runs()), "--running\n-f -F NAME,PID --running\n");

  // One debug line per container and gathering names the directory read.
  ASSERT_TRUE(ex.WaitForLog("Container systemd cgroup:"));
  const std::string log = ex.Log();
  EXPECT_THAT(log,
              HasSubstr("Container plain cgroup: /sys/fs/cgroup/lxc.payload.plain (fixed place)"));
  EXPECT_THAT(log, HasSubstr("Container 101 cgroup: /sys/fs/cgroup/lxc/101 (fixed place)"));
  EXPECT_THAT(log, HasSubstr("Container stale cgroup: /sys/fs/cgroup/lxc.payload.stale-1 (init " +
                             std::to_string(stale) +
                             "'s cgroup; lxc.payload.stale has a retry sibling -N)"));
  EXPECT_THAT(log, HasSubstr("Container grouped cgroup: /sys/fs/cgroup/corvid-test/lxc.payload."
                             "grouped (init " +
                             std::to_string(grouped) + "'s cgroup)"));
  EXPECT_THAT(log, HasSubstr("Container systemd cgroup: /sys/fs/cgroup/corvid-test/lxc.payload."
                             "systemd (init " +
                             std::to_string(systemd) + "'s cgroup)"));
  EXPECT_EQ(LinesWith(log, "Container plain cgroup:").size(), 1u);
  EXPECT_THAT(log, Not(HasSubstr("cpu stat failed")));
  EXPECT_THAT(log, Not(HasSubstr("cgroup not found")));
}

TEST_F(PlacementE2E, MergesTheLxcPathsOfTheConfigurationIncusAndAUsersOwn) {
  // Incus keeps its containers in another lxcpath, named <project>_<name>
  // outside the default project; a user's unprivileged containers sit in
  // that user's delegated slice.
  host_.AddCgroup("lxc.payload.web", cpuOnly(100));
  host_.AddCgroup("lxc.payload.shop_web", cpuOnly(200));
  const std::string slice = "user.slice/user-1000.slice/user@1000.service/app.slice";
  host_.AddCgroup(slice + "/lxc.payload.mine", cpuOnly(300));
  host_.AddCgroup(slice + "/lxc.payload.mine/init.scope", cpuOnly(3));
  const pid_t mine = init("/" + slice + "/lxc.payload.mine/init.scope");
  // shop_web is listed by Incus and again by the user's lxcpath.
  listing(
      "'-P /var/lib/lxc --running') echo web ;;\n"
      "'-P /var/lib/incus/containers --running') echo shop_web ;;\n"
      "'-P /home/u/.local/share/lxc --running') echo mine shop_web ;;\n"
      "'-P /home/u/.local/share/lxc -f -F NAME,PID --running') printf 'NAME PID\\nmine " +
      std::to_string(mine) + "\\n' ;;\n");

  Exporter ex({.extraConfig = "lxc_paths:\n  - /var/lib/lxc\n  - /var/lib/incus/containers\n"
                              "  - /home/u/.local/share/lxc\n",
               .host = &host_,
               .binds = binds_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto samples = scrape(ex);
  EXPECT_EQ(usage(samples, "web"), "100");
  EXPECT_EQ(usage(samples, "shop_web"), "200");
  EXPECT_EQ(usage(samples, "mine"), "300");
  EXPECT_EQ(ReadFile(runs()),
            "-P /var/lib/lxc --running\n-P /var/lib/incus/containers --running\n"
            "-P /home/u/.local/share/lxc --running\n"
            "-P /home/u/.local/share/lxc -f -F NAME,PID --running\n");
  ASSERT_TRUE(ex.WaitForLog("Container mine cgroup:"));
  const std::string log = ex.Log();
  EXPECT_EQ(LinesWith(log,
                      "Container \"shop_web\" is listed by lxcpath /var/lib/incus/containers "
                      "and again by lxcpath /home/u/.local/share/lxc: collected once, from "
                      "/var/lib/incus/containers")
                .size(),
            1u);
  EXPECT_THAT(log, HasSubstr("Container mine cgroup: /sys/fs/cgroup/" + slice +
                             "/lxc.payload.mine (init " + std::to_string(mine) + "'s cgroup)"));
}

TEST_F(PlacementE2E, AContainerThatCannotBePlacedIsNotFoundWithTheCause) {
  // The leftover is there, but LXC cannot tell where the container runs:
  // no number rather than the leftover's zero.
  host_.AddCgroup("lxc.payload.web", cpuOnly(0));
  host_.AddCgroup("lxc.payload.web-1", cpuOnly(700));
  listing("'--running') echo web ;;\n'-f -F NAME,PID --running') exit 2 ;;\n");
  Exporter ex({.host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto samples = scrape(ex);
  EXPECT_EQ(usage(samples, "web"), "absent");
  ASSERT_TRUE(ex.WaitForLog("Get container web cpu stat failed: container not found"));
  EXPECT_THAT(ex.Log(), HasSubstr("Container web cgroup not found: asking lxc-ls for its init: "
                                  "lxc-ls: exit status 2"));
}

// The file the dynamic loader maps for liblxc's soname; empty when it
// cannot load here.
std::string liblxcFile() {
  void* handle = ::dlopen("liblxc.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string file;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) file = map->l_name;
  ::dlclose(handle);
  return fs::canonical(file).string();
}

// Whether process `pid` maps a file whose path holds `text`.
bool maps(pid_t pid, const std::string& text) {
  return ReadFile("/proc/" + std::to_string(pid) + "/maps").find(text) != std::string::npos;
}

TEST_F(PlacementE2E, WithoutLiblxcTheListingAndTheInitAskGoToLxcLsWithOneWarning) {
  // liblxc replaced, in corvid's mount namespace, by a file that is no
  // library: a host without liblxc1.
  const std::string library = liblxcFile();
  if (!library.empty()) {
    const fs::path empty = files_.path() / "not-a-library";
    WriteFile(empty, "");
    binds_.emplace_back(empty.string(), library);
  }
  host_.AddCgroup("corvid-test/lxc.payload.grouped", cpuOnly(1200));
  const pid_t grouped = init("/corvid-test/lxc.payload.grouped");
  host_.AddCgroup("lxc.payload.plain", cpuOnly(1100));
  listing(
      "'--running') echo grouped plain ;;\n'-f -F NAME,PID --running') printf 'NAME PID\\n"
      "grouped " +
      std::to_string(grouped) + "\\nplain 1\\n' ;;\n");

  // The library's listing is asked for; lxc-ls lists.
  Exporter ex({.extraConfig = "listing: library\n", .host = &host_, .binds = binds_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  for (int round = 1; round <= 2; ++round) {
    const auto samples = scrape(ex);
    EXPECT_EQ(usage(samples, "grouped"), "1200") << round;
    EXPECT_EQ(usage(samples, "plain"), "1100") << round;
  }
  // The second scrape places grouped by the init the first one found, which
  // still lives: lxc-ls -f is asked once.
  EXPECT_EQ(ReadFile(runs()), "--running\n-f -F NAME,PID --running\n--running\n");
  ASSERT_TRUE(ex.WaitForLog("liblxc cannot be loaded"));
  const std::string log = ex.Log();
  EXPECT_EQ(LinesWith(log,
                      "liblxc cannot be loaded, so lxc-ls is asked instead: loading "
                      "liblxc.so.1: ")
                .size(),
            1u)
      << log;
  EXPECT_THAT(log, Not(HasSubstr("cgroup not found")));
  EXPECT_THAT(log, Not(HasSubstr("Listing the containers")));
}

TEST_F(PlacementE2E, AHostWhoseContainersSitInFixedPlacesNeverMapsLiblxc) {
  host_.AddCgroup("lxc.payload.plain", cpuOnly(1100));
  host_.AddCgroup("lxc/101", cpuOnly(1300));
  listing("'--running') echo 101 plain ;;\n");
  Exporter ex({.host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const auto samples = scrape(ex);
  EXPECT_EQ(usage(samples, "plain"), "1100");
  EXPECT_EQ(usage(samples, "101"), "1300");
  ASSERT_TRUE(maps(ex.Pid(), fs::path(CORVID_BINARY).filename().string()))
      << "the process watched is corvid";
  EXPECT_FALSE(maps(ex.Pid(), "liblxc"));
  EXPECT_FALSE(maps(ex.Pid(), "libprotobuf"));
}

}  // namespace
}  // namespace corvid::e2e
