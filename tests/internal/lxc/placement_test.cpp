#include "internal/lxc/placement.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>

namespace corvid::lxc {
namespace {

TEST(CutPayloadPath, KeepsTheDirectoryLxcMadeForThePayload) {
  struct Case {
    std::string initPath, name, want;
  } cases[] = {
      // LXC's default, with and without systemd moving itself to init.scope.
      {"/lxc.payload.web", "web", "lxc.payload.web"},
      {"/lxc.payload.web/init.scope", "web", "lxc.payload.web"},
      // The retry name after a leftover lxc.payload.web.
      {"/lxc.payload.web-1", "web", "lxc.payload.web-1"},
      {"/lxc.payload.web-12/init.scope", "web", "lxc.payload.web-12"},
      // lxc.cgroup.dir = corvid-test.
      {"/corvid-test/lxc.payload.web", "web", "corvid-test/lxc.payload.web"},
      // Proxmox: lxc.cgroup.dir.container = lxc/<vmid>, inner "ns".
      {"/lxc/101/ns", "101", "lxc/101"},
      {"/lxc/101/ns/init.scope", "101", "lxc/101"},
      // lxc.cgroup.dir.container = <name>.
      {"/web/init.scope", "web", "web"},
      // An unprivileged container in its user's delegated slice.
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/lxc.payload.web/init.scope", "web",
       "user.slice/user-1000.slice/user@1000.service/app.slice/lxc.payload.web"},
      // Incus: the project prefixes the name LXC knows.
      {"/lxc.payload.shop_web/init.scope", "shop_web", "lxc.payload.shop_web"},
      // The payload counts before a component named like the container below it.
      {"/lxc.payload.web/web/ns", "web", "lxc.payload.web"},
      // Any other lxc.cgroup.dir.container, with an inner "ns" and systemd.
      {"/machines/box/ns/init.scope", "web", "machines/box"},
      {"/machines/box", "web", "machines/box"},
  };
  for (const Case& c : cases) {
    std::string dir = "garbage";
    ASSERT_FALSE(CutPayloadPath(c.initPath, c.name, dir)) << c.initPath;
    EXPECT_EQ(dir, c.want) << c.initPath;
  }
}

TEST(CutPayloadPath, RefusesWhatIsNotAContainersOwnDirectory) {
  struct Case {
    std::string initPath, why;
  } cases[] = {
      {"/", "is the root"},
      {"/init.scope", "is the root"},
      {"", "is not absolute"},
      {"lxc.payload.web", "is not absolute"},
      {"/../lxc.payload.web", "does not stay below the root"},
      {"/lxc.payload.web/../../etc", "does not stay below the root"},
      {"/a/./lxc.payload.web", "does not stay below the root"},
      {"/a//lxc.payload.web", "does not stay below the root"},
      {"/lxc.monitor.web", "is a monitor's cgroup"},
      {"/corvid-test/lxc.monitor.web", "is a monitor's cgroup"},
      // Another container's payload, or a look-alike, is not this one's.
      {"/lxc.payload.web2/init.scope", "is another container's payload"},
      {"/lxc.payload.web-x/inner", "is another container's payload"},
      {"/lxc.payload.web-/init.scope", "is another container's payload"},
  };
  for (const Case& c : cases) {
    std::string dir = "garbage";
    const utils::Error err = CutPayloadPath(c.initPath, "web", dir);
    EXPECT_EQ(err.Message(), "init cgroup " + c.initPath + " " + c.why) << c.initPath;
    EXPECT_EQ(dir, "") << c.initPath;
  }
}

TEST(UnifiedCgroupPath, TakesTheUnifiedHierarchysLine) {
  std::string path;
  ASSERT_FALSE(UnifiedCgroupPath("0::/lxc.payload.web/init.scope\n", path));
  EXPECT_EQ(path, "/lxc.payload.web/init.scope");
  // A hybrid host lists the v1 hierarchies first.
  ASSERT_FALSE(UnifiedCgroupPath(
      "9:name=systemd:/\n4:memory:/x\n1:cpu:/\n0::/corvid-test/lxc.payload.web\n", path));
  EXPECT_EQ(path, "/corvid-test/lxc.payload.web");
  EXPECT_EQ(UnifiedCgroupPath("4:memory:/x\n1:cpu:/\n", path).Message(),
            "no cgroup v2 line (0::) in the init's cgroup file");
  EXPECT_EQ(path, "");
}

TEST(ParseInitPids, ReadsTheRowsUnderTheHeader) {
  std::unordered_map<std::string, int> pids;
  ASSERT_FALSE(
      ParseInitPids("NAME     PID   \nweb      7689  \nshop_db  12 \nstopped  -\n\n", pids));
  EXPECT_EQ(pids, (std::unordered_map<std::string, int>{{"web", 7689}, {"shop_db", 12}}));
  // The header alone, or nothing at all when no container runs any more.
  for (const char* none : {"NAME PID\n", "", "\n \n"}) {
    pids = {{"old", 1}};
    ASSERT_FALSE(ParseInitPids(none, pids)) << none;
    EXPECT_TRUE(pids.empty()) << none;
  }
  for (const char* bad : {"web 12\n", "PID NAME\nweb 12\n"}) {
    EXPECT_EQ(ParseInitPids(bad, pids).Message(), "no NAME PID header in the output of lxc-ls -f")
        << bad;
  }
}

}  // namespace
}  // namespace corvid::lxc
