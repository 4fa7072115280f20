#include "internal/lxc/blockdev.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;
using testing_util::values;
using testing_util::writeFile;

using Fields = decltype(values(IoStat{}));

// A host's /sys/dev/block: a disk held by dm directly (sda under dm-0), a
// disk whose partition md holds (sdb2 under md0), the two upper devices, a
// loop device over a file on a disk of its own (loop0 over vdc, reached as
// a partition), a loop device without a backing file (loop1), and a disk
// without a uevent (8:64).
class Host {
 public:
  Host() {
    device("8:0", "sda");
    writeFile(root() / "8:0/holders/dm-0", "");
    device("253:0", "dm-0");
    device("8:16", "sdb");
    device("8:16/sdb1", "sdb1");
    device("8:16/sdb2", "sdb2");
    writeFile(root() / "8:16/sdb2/holders/md0", "");
    device("9:0", "md0");
    device("7:0", "loop0");
    device("7:1", "loop1");
    fs::create_directories(root() / "8:64");
    // The backing file and the device it lies on, which this host's sysfs
    // shows as partition 1 of the disk 252:32.
    writeFile(tmp_.path() / "image", "");
    struct stat st {};
    EXPECT_EQ(::stat((tmp_.path() / "image").c_str(), &st), 0);
    const std::string fileDev =
        std::to_string(::major(st.st_dev)) + ":" + std::to_string(::minor(st.st_dev));
    writeFile(root() / "7:0/loop/backing_file", (tmp_.path() / "image").string() + "\n");
    device("vdc", "vdc");
    writeFile(root() / "vdc/dev", "252:32\n");
    device("vdc/vdc1", "vdc1");
    writeFile(root() / "vdc/vdc1/partition", "1\n");
    fs::create_directory_symlink("vdc", root() / "252:32");
    fs::create_directory_symlink("vdc/vdc1", root() / fileDev);
  }
  fs::path root() const { return tmp_.path() / "block"; }

 private:
  void device(const std::string& dir, const std::string& name) {
    writeFile(root() / dir / "uevent", "MAJOR=0\nMINOR=0\nDEVNAME=" + name + "\nDEVTYPE=disk\n");
  }
  TempDir tmp_;
};

TEST(BlockDevices, WhatSysfsTells) {
  Host host;
  BlockDevices sys(host.root().string() + "/");
  struct Case {
    const char* device;
    bool known, held;
    std::string backing, name;
  } cases[] = {
      {"8:0", true, true, "", "sda"},           // disk under dm
      {"253:0", true, false, "", "dm-0"},       // dm
      {"8:16", true, true, "", "sdb"},          // disk whose partition is under md
      {"9:0", true, false, "", "md0"},          // md
      {"7:0", true, false, "252:32", "loop0"},  // backing file on a partition of 252:32
      {"7:1", true, false, "", "loop1"},        // loop without a backing file
      {"8:64", true, false, "", "8:64"},        // no uevent: named by its numbers
      {"8:80", false, false, "", "8:80"},       // not in sysfs
      {"(unknown)", false, false, "", "(unknown)"},
  };
  for (const auto& c : cases) {
    bool fresh = false;
    const BlockDevice& d = sys.Get(c.device, fresh);
    EXPECT_TRUE(fresh) << c.device;
    EXPECT_EQ(d.known, c.known) << c.device;
    EXPECT_EQ(d.held, c.held) << c.device;
    EXPECT_EQ(d.backing, c.backing) << c.device;
    EXPECT_EQ(d.name, c.name) << c.device;
    // The second ask is the cache's.
    const BlockDevice& again = sys.Get(c.device, fresh);
    EXPECT_FALSE(fresh) << c.device;
    EXPECT_EQ(&again, &d) << c.device;
  }
}

TEST(SumUnstacked, EachBioOnce) {
  Host host;
  BlockDevices sys(host.root().string());
  auto dev = [](const char* device, double rbytes) { return IoDevice{device, {rbytes}}; };
  struct Case {
    const char* name;
    std::vector<IoDevice> devices;
    double want;
    std::vector<std::string> unknown;
  } cases[] = {
      {"LVM: dm-0 and the disk under it", {dev("253:0", 1), dev("8:0", 1)}, 1, {}},
      {"md over a partition", {dev("8:16", 4), dev("9:0", 2)}, 2, {}},
      {"loop and the disk its file is on", {dev("7:0", 8), dev("252:32", 8)}, 8, {}},
      {"loop alone: its backing's device not charged", {dev("7:0", 8), dev("9:0", 1)}, 9, {}},
      {"loop without a backing file", {dev("7:1", 16), dev("252:32", 1)}, 17, {}},
      {"devices sysfs does not know are kept",
       {dev("8:80", 32), dev("(unknown)", 64), dev("253:0", 1)},
       97,
       {"8:80", "(unknown)"}},
      {"asked again: no second line", {dev("8:80", 1)}, 1, {}},
      {"nothing", {}, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> unknown;
    const IoStat sum =
        SumUnstacked(c.devices, sys, [&](std::string_view d) { unknown.emplace_back(d); });
    EXPECT_EQ(sum.Rbytes, c.want) << c.name;
    EXPECT_EQ(unknown, c.unknown) << c.name;
  }
}

// All six counters follow the same rule.
TEST(SumUnstacked, EveryCounter) {
  Host host;
  BlockDevices sys(host.root().string());
  std::vector<IoDevice> devices;
  ASSERT_FALSE(
      parseIoDevices("253:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n"
                     "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n"
                     "8:64 rbytes=10 wbytes=20 rios=30 wios=40 dbytes=50 dios=60\n",
                     devices));
  const IoStat sum = SumUnstacked(devices, sys, [](std::string_view) {});
  EXPECT_EQ(values(sum), (Fields{11, 22, 33, 44, 55, 66}));
}

// Two threads of one gathering share the cache: each device is read once
// and both see the same answer.
TEST(BlockDevices, SharedByThreads) {
  Host host;
  BlockDevices sys(host.root().string());
  const char* devices[] = {"8:0", "253:0", "8:16", "9:0", "7:0", "8:80"};
  std::vector<const BlockDevice*> seen[2];
  int freshCount[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (const char* d : devices) {
          bool fresh = false;
          const BlockDevice* got = &sys.Get(d, fresh);
          freshCount[t] += fresh;
          if (round == 0) seen[t].push_back(got);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(freshCount[0] + freshCount[1], 6);
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(seen[0][0]->held);
}

}  // namespace
}  // namespace corvid::lxc
