// The groups of what a container is beside its cgroup (state, network,
// filesystem) and the working set of the limits group, gathered by the
// registry over a fixture cgroup tree, a fixture /proc and an lxcpath.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/exporter/registry.h"
#include "internal/metrics/lxc_filesystem.h"
#include "internal/metrics/lxc_limits.h"
#include "internal/metrics/lxc_memory.h"
#include "internal/metrics/lxc_network.h"
#include "internal/metrics/lxc_state.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/text_format.h"
#include "tests/internal/lxc/test_util.h"
#include "tests/support/proc_text.h"

namespace corvid::metrics {
namespace {

namespace fs = std::filesystem;
using lxc::testing_util::writeFile;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint64_t kBootTime = 1700000000;
constexpr std::uint64_t kWebTicks = 12345;

std::string status(const std::string& nspid) {
  return "Name:\tinit\nState:\tS (sleeping)\nNSpid:\t" + nspid + "\n";
}

const char kNetDevHeader[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// The value of the sample `series` ("family{labels}") in `text`; NaN when
// there is none.
double valueOf(const std::string& text, const std::string& series) {
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return std::nan("");
  return std::stod(text.substr(at + series.size() + 2));
}

// A file system other than the one of the test's temporary directory.
std::string otherFileSystem() { return fs::is_directory("/dev/shm") ? "/dev/shm" : "/proc"; }

class ProcessGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path base = tmp_.path();
    root_ = (base / "cgroup").string();
    proc_ = (base / "proc").string();
    lxcpath_ = (base / "lxc").string();
    // Running: web (own namespaces, root on another file system, frozen),
    // db (corvid's network namespace, root on the lxcpath's file system),
    // app (no process: no init).
    writeFile(base / "cgroup/web/cgroup.procs", "100\n101\n");
    writeFile(base / "cgroup/web/cgroup.events", "populated 1\nfrozen 1\n");
    writeFile(base / "cgroup/web/memory.current", "1000\n");
    writeFile(base / "cgroup/web/memory.stat", "anon 1\ninactive_file 300\n");
    writeFile(base / "cgroup/db/cgroup.procs", "");
    writeFile(base / "cgroup/db/init.scope/cgroup.procs", "102\n");
    writeFile(base / "cgroup/db/cgroup.events", "populated 1\nfrozen 0\n");
    writeFile(base / "cgroup/db/memory.current", "100\n");
    writeFile(base / "cgroup/db/memory.stat", "inactive_file 300\n");
    writeFile(base / "cgroup/app/cgroup.procs", "");
    writeFile(base / "cgroup/app/cgroup.events", "populated 0\n");
    writeFile(base / "cgroup/app/memory.current", "50\n");
    writeFile(base / "cgroup/app/memory.stat", "anon 50\n");

    writeFile(base / "proc/stat", "cpu 1 2 3\nbtime " + std::to_string(kBootTime) + "\n");
    writeFile(base / "nsfs/host", "");
    writeFile(base / "nsfs/web", "");
    fs::create_directories(base / "proc/self/ns");
    fs::create_symlink(base / "nsfs/host", base / "proc/self/ns/net");
    // 100 is a process of web that is no init; 101 is its init.
    writeFile(base / "proc/100/status", status("100\t7"));
    writeFile(base / "proc/101/status", status("101\t1"));
    writeFile(base / "proc/101/stat", testing_support::FakePidStat(101, kWebTicks));
    writeFile(base / "proc/101/net/dev",
              std::string(kNetDevHeader) +
                  "    lo: 9 9 9 9 0 0 0 0 9 9 9 9 0 0 0 0\n"
                  "  eth0: 18446744073709551615 20 1 2 0 0 0 0 3000 30 3 4 0 0 0 0\n"
                  "vethA1B2C3: 5 5 5 5 0 0 0 0 5 5 5 5 0 0 0 0\n"
                  "averyveryverylo:7 8 0 0 0 0 0 0 9 10 0 0 0 0 0 0\n");
    fs::create_directories(base / "proc/101/ns");
    fs::create_symlink(base / "nsfs/web", base / "proc/101/ns/net");
    fs::create_directory_symlink(otherFileSystem(), base / "proc/101/root");
    writeFile(base / "proc/102/status", status("102\t1"));
    writeFile(base / "proc/102/stat", testing_support::FakePidStat(102, 1));
    writeFile(base / "proc/102/net/dev",
              std::string(kNetDevHeader) + "  eth0: 1 1 1 1 0 0 0 0 1 1 1 1 0 0 0 0\n");
    fs::create_directories(base / "proc/102/ns");
    fs::create_symlink(base / "nsfs/host", base / "proc/102/ns/net");
    fs::create_directories(base / "lxc/db/rootfs");
    fs::create_directory_symlink(base / "lxc/db/rootfs", base / "proc/102/root");

    // Defined: web and db, and the stopped mail (autostart) and old (none);
    // "notes" is no container (no config).
    writeFile(base / "lxc/web/config", "lxc.uts.name = web\nlxc.start.auto = 1\n");
    writeFile(base / "lxc/db/config",
              "lxc.start.auto = 1\n# lxc.start.auto = 0\nlxc.start.auto = 0\n");
    writeFile(base / "lxc/mail/config", "  lxc.start.auto=1\n");
    writeFile(base / "lxc/old/config", "lxc.include = /usr/share/lxc/config/common.conf\n");
    fs::create_directories(base / "lxc/notes");
    listing_ = base / "lxc-ls";
  }

  std::string gather(const std::string& listingBody, const exporter::CollectorsConfig& on,
                     bool withMemory = false, utils::Deadline deadline = utils::kNoDeadline) {
    writeFile(listing_, "#!/bin/sh\n" + listingBody + "\n");
    fs::permissions(listing_, fs::perms::owner_all);
    auto registry = exporter::NewRegistry();
    if (withMemory) {
      registry->Register(NewLxcMem("lxc_mem_usage", "lxc mem usage", {"name", "type"}));
    }
    registry->Register(NewLxcLimits(), &exporter::CollectorsConfig::Limits);
    registry->Register(state_, &exporter::CollectorsConfig::State);
    registry->Register(NewLxcNetwork(), &exporter::CollectorsConfig::Network);
    registry->Register(filesystem_, &exporter::CollectorsConfig::Filesystem);
    registry->SetReader([this] {
      lxc::Lxc reader(root_, listing_.string());
      reader.SetProcRoot(proc_);
      reader.SetLxcPaths({lxcpath_});
      return reader;
    });
    registry->SetCollectors(on);
    prom::Registry prometheus;
    EXPECT_FALSE(prometheus.Register(registry));
    prom::Families families;
    EXPECT_FALSE(prometheus.Gather(families, deadline));
    std::string text;
    prom::EncodeText(families, text);
    return text;
  }

  static exporter::CollectorsConfig all() {
    exporter::CollectorsConfig on;
    on.Limits = on.State = on.Network = on.Filesystem = on.Self = true;
    return on;
  }

  lxc::testing_util::TempDir tmp_;
  std::string root_, proc_, lxcpath_;
  fs::path listing_;
  std::shared_ptr<LxcFilesystem> filesystem_ = NewLxcFilesystem();
  std::shared_ptr<LxcState> state_ = NewLxcState();
};

TEST_F(ProcessGroups, StateCoversDefinedAndListedContainers) {
  const std::string text = gather("echo web db app", all());
  const double start = static_cast<double>(kBootTime) +
                       static_cast<double>(kWebTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const std::string& line : std::vector<std::string>{
           "# TYPE lxc_container_running gauge\n",
           "lxc_container_running{name=\"app\"} 1\n",
           "lxc_container_running{name=\"db\"} 1\n",
           "lxc_container_running{name=\"mail\"} 0\n",
           "lxc_container_running{name=\"old\"} 0\n",
           "lxc_container_running{name=\"web\"} 1\n",
           "lxc_container_autostart{name=\"db\"} 0\n",
           "lxc_container_autostart{name=\"mail\"} 1\n",
           "lxc_container_autostart{name=\"old\"} 0\n",
           "lxc_container_autostart{name=\"web\"} 1\n",
           "lxc_container_frozen{name=\"db\"} 0\n",
           "lxc_container_frozen{name=\"web\"} 1\n",
           "lxc_scrape_collector_success{collector=\"state\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // No config: no container; no cgroup.events frozen key, no init: no sample.
  for (const char* absent :
       {"name=\"notes\"", "lxc_container_autostart{name=\"app\"}",
        "lxc_container_frozen{name=\"app\"}", "lxc_container_start_time_seconds{name=\"app\"}"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  EXPECT_DOUBLE_EQ(valueOf(text, "lxc_container_start_time_seconds{name=\"web\"}"), start);
  EXPECT_DOUBLE_EQ(
      valueOf(text, "lxc_container_start_time_seconds{name=\"db\"}"),
      static_cast<double>(kBootTime) + 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// A config is read again only when it may have changed since the read that
// is remembered: another file, size or time, or a change time less than two
// seconds before the query of that read. Each case gathers twice with the
// wall clock moved on by `ahead` seconds (so that the fixture's files are as
// old as that), changing mail's config in between.
TEST_F(ProcessGroups, AConfigIsReadAgainOnlyWhenItMayHaveChanged) {
  using Change = std::function<void(const fs::path& dir)>;
  const auto makeFifo = [](const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  struct Case {
    const char* name;
    int ahead;
    Change prepare;                           // before the first gathering
    Change change;                            // between the two
    int firstReads;                           // of mail's config in the first gathering
    int reads;                                // and in the second
    const char* autostart;                    // mail's sample after the second, "" for none
    std::size_t rememberedFirst, remembered;  // configs kept after each
  };
  const Change nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"unchanged and settled: not read", 10, nothing, nothing, 1, 0, "1", 4, 4},
      {"unchanged, changed less than 2 s before the query: read", 0, nothing, nothing, 1, 1, "1", 0,
       0},
      {"value flips", 10, nothing,
       [](const fs::path& d) { writeFile(d / "config", "lxc.start.auto = 0\n"); }, 1, 1, "0", 4, 4},
      {"rewritten with the same size and modification time in the same second", 0, nothing,
       [](const fs::path& d) {
         const auto mtime = fs::last_write_time(d / "config");
         writeFile(d / "config", "  lxc.start.auto=0\n");
         fs::last_write_time(d / "config", mtime);
       },
       1, 1, "0", 0, 0},
      {"removed", 10, nothing, [](const fs::path& d) { fs::remove(d / "config"); }, 1, 0, "", 4, 3},
      {"replaced by a FIFO", 10, nothing, [&](const fs::path& d) { makeFifo(d / "config"); }, 1, 0,
       "", 4, 3},
      {"a link to a regular file, pointed at another", 10,
       [](const fs::path& d) {
         writeFile(d / "on", "lxc.start.auto = 1\n");
         writeFile(d / "off", "lxc.start.auto = 0\n");
         fs::remove(d / "config");
         fs::create_symlink(d / "on", d / "config");
       },
       [](const fs::path& d) {
         fs::remove(d / "config");
         fs::create_symlink(d / "off", d / "config");
       },
       1, 1, "0", 4, 4},
      {"a link to a FIFO: no container", 10,
       [&](const fs::path& d) {
         makeFifo(d / "fifo");
         fs::remove(d / "config");
         fs::create_symlink(d / "fifo", d / "config");
       },
       nothing, 0, 0, "", 3, 3},
      {"a directory: no container", 10,
       [](const fs::path& d) {
         fs::remove(d / "config");
         fs::create_directory(d / "config");
       },
       nothing, 0, 0, "", 3, 3},
  };
  exporter::CollectorsConfig on;
  on.State = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path mail = fs::path(lxcpath_) / "mail";
    fs::remove_all(mail);
    writeFile(mail / "config", "  lxc.start.auto=1\n");
    c.prepare(mail);
    std::mutex mu;
    std::map<std::string, int> reads;
    state_ = std::make_shared<LxcState>(
        [&](const lxc::DefinedContainers& lxcpath, std::string_view name, std::string& buffer,
            bool& startAuto) {
          {
            const std::lock_guard lock(mu);
            ++reads[std::string(name)];
          }
          return lxc::ReadStartAuto(lxcpath, name, buffer, startAuto);
        },
        [ahead = c.ahead] {
          struct timespec now = LxcState::RealTime();
          now.tv_sec += ahead;
          return now;
        });
    std::string text = gather("echo web db app", on);
    EXPECT_EQ(reads["mail"], c.firstReads);
    EXPECT_EQ(reads["web"], 1);
    EXPECT_EQ(state_->RememberedConfigs(), c.rememberedFirst);
    reads.clear();
    c.change(mail);
    text = gather("echo web db app", on);
    EXPECT_EQ(reads["mail"], c.reads);
    EXPECT_EQ(reads["web"], c.ahead > 0 ? 0 : 1);
    EXPECT_EQ(state_->RememberedConfigs(), c.remembered);
    const std::string sample = "lxc_container_autostart{name=\"mail\"} ";
    if (*c.autostart != '\0') {
      EXPECT_THAT(text, HasSubstr(sample + c.autostart + "\n"));
      EXPECT_THAT(text, HasSubstr("lxc_container_running{name=\"mail\"} 0\n"));
    } else {
      EXPECT_THAT(text, Not(HasSubstr(sample)));
      EXPECT_THAT(text, Not(HasSubstr("lxc_container_running{name=\"mail\"}")));
    }
    // What the others' configs say is the same whether read or remembered.
    EXPECT_THAT(text, HasSubstr("lxc_container_autostart{name=\"web\"} 1\n"));
    EXPECT_THAT(text, HasSubstr("lxc_container_autostart{name=\"db\"} 0\n"));
  }
}

TEST_F(ProcessGroups, AFailedListingGivesNoRunningSampleAtAll) {
  const std::string text = gather("exit 3", all());
  EXPECT_THAT(text, Not(HasSubstr("lxc_container_running")));
  EXPECT_THAT(text, HasSubstr("lxc_container_autostart{name=\"mail\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"state\"} 0\n"));
}

TEST_F(ProcessGroups, AMissingLxcpathDefinesNothingAndAnUnreadableOneFails) {
  fs::remove_all(lxcpath_);
  std::string text = gather("echo web", all());
  EXPECT_THAT(text, HasSubstr("lxc_container_running{name=\"web\"} 1\n"));
  EXPECT_THAT(text, Not(HasSubstr("lxc_container_autostart")));
  EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"state\"} 1\n"));
  // Not a directory: it exists and cannot be read as one.
  writeFile(lxcpath_, "x");
  text = gather("echo web", all());
  EXPECT_THAT(text, HasSubstr("lxc_container_running{name=\"web\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"state\"} 0\n"));
}

TEST_F(ProcessGroups, NetworkCountsTheContainersOwnInterfaces) {
  const std::string text = gather("echo web db app", all());
  for (const char* line : {
           "# TYPE lxc_network_receive_bytes_total counter\n",
           "lxc_network_receive_bytes_total{name=\"web\",interface=\"eth0\"} "
           "1.8446744073709552e+19\n",
           "lxc_network_receive_packets_total{name=\"web\",interface=\"eth0\"} 20\n",
           "lxc_network_receive_errors_total{name=\"web\",interface=\"eth0\"} 1\n",
           "lxc_network_receive_dropped_total{name=\"web\",interface=\"eth0\"} 2\n",
           "lxc_network_transmit_bytes_total{name=\"web\",interface=\"eth0\"} 3000\n",
           "lxc_network_transmit_packets_total{name=\"web\",interface=\"eth0\"} 30\n",
           "lxc_network_transmit_errors_total{name=\"web\",interface=\"eth0\"} 3\n",
           "lxc_network_transmit_dropped_total{name=\"web\",interface=\"eth0\"} 4\n",
           "lxc_network_receive_bytes_total{name=\"web\",interface=\"averyveryverylo\"} 7\n",
           "# TYPE lxc_network_transmit_dropped_total counter\n",
           "lxc_scrape_collector_success{collector=\"network\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The loopback and a nested container's host side are hidden; db shares
  // corvid's namespace, app has no init.
  for (const char* absent :
       {"interface=\"lo\"", "interface=\"vethA1B2C3\"", "{name=\"db\",", "{name=\"app\","}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
}

TEST_F(ProcessGroups, FilesystemLeavesOutTheLxcpathsOwn) {
  const std::string text = gather("echo web db app", all());
  struct statvfs st;
  ASSERT_EQ(::statvfs(otherFileSystem().c_str(), &st), 0);
  const double size = static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize);
  EXPECT_EQ(valueOf(text, "lxc_filesystem_size_bytes{name=\"web\"}"), size);
  EXPECT_THAT(text, HasSubstr("lxc_filesystem_avail_bytes{name=\"web\"} "));
  EXPECT_THAT(text, HasSubstr("lxc_filesystem_free_bytes{name=\"web\"} "));
  EXPECT_THAT(text, Not(HasSubstr("lxc_filesystem_size_bytes{name=\"db\"}")));
  EXPECT_THAT(text, Not(HasSubstr("lxc_filesystem_size_bytes{name=\"app\"}")));
  EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"filesystem\"} 1\n"));
  EXPECT_EQ(filesystem_->Pending(), 0u);
}

// A root whose statvfs does not return (a network file system whose server
// is gone): the scrape ends at its deadline without the container's sample,
// with one warning, and the next scrape does not ask again while the call
// is pending. Once it returns, the container is asked again.
TEST_F(ProcessGroups, AStatvfsThatDoesNotReturnIsAskedOnceAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int blocked = 0;  // calls for web's root
  filesystem_ = std::make_shared<LxcFilesystem>([&](const std::string& pidPath) {
    if (pidPath.ends_with("/101")) {
      std::unique_lock lock(mu);
      ++blocked;
      cv.wait(lock, [&] { return release; });
    }
    return lxc::StatRootCall(pidPath);
  });
  exporter::CollectorsConfig on;
  on.Filesystem = on.Self = true;
  const auto inTwoSeconds = [] { return utils::Clock::now() + std::chrono::seconds(2); };
  for (int scrape = 0; scrape < 2; ++scrape) {
    const std::string text = gather("echo web db app", on, false, inTwoSeconds());
    EXPECT_THAT(text, Not(HasSubstr("lxc_filesystem_size_bytes{name=\"web\"}"))) << scrape;
    EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"filesystem\"} 0\n"));
    EXPECT_EQ(filesystem_->Pending(), 1u) << scrape;
    const std::lock_guard lock(mu);
    EXPECT_EQ(blocked, 1) << scrape;
  }
  {
    const std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 10000 && filesystem_->Pending() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(filesystem_->Pending(), 0u);
  const std::string text = gather("echo web db app", on);
  EXPECT_THAT(text, HasSubstr("lxc_filesystem_size_bytes{name=\"web\"} "));
  EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"filesystem\"} 1\n"));
  const std::lock_guard lock(mu);
  EXPECT_EQ(blocked, 2);
}

TEST_F(ProcessGroups, WorkingSetIsUsageLessInactiveFileAtLeastZero) {
  const std::string text = gather("echo web db app", all());
  EXPECT_THAT(text, HasSubstr("lxc_memory_working_set_bytes{name=\"web\"} 700\n"));
  EXPECT_THAT(text, HasSubstr("lxc_memory_working_set_bytes{name=\"db\"} 0\n"));
  // app's memory.stat has no inactive_file.
  EXPECT_THAT(text, Not(HasSubstr("lxc_memory_working_set_bytes{name=\"app\"}")));
  EXPECT_THAT(text, HasSubstr("lxc_memory_usage_bytes{name=\"app\"} 50\n"));
}

// With the memory family in the gathering (as in the product, where it
// runs before the limits group), the working set takes inactive_file from
// its read of memory.stat: a memory.stat that family refuses gives no
// working set, though its inactive_file line comes before the broken one.
// Without it, the limits group reads the file itself.
TEST_F(ProcessGroups, WorkingSetTakesTheMemoryFamilysRead) {
  writeFile(fs::path(root_) / "web/memory.stat", "inactive_file 300\nanon lots\n");
  std::string text = gather("echo web db", all(), true);
  EXPECT_THAT(text, Not(HasSubstr("lxc_memory_working_set_bytes{name=\"web\"}")));
  EXPECT_THAT(text, HasSubstr("lxc_memory_working_set_bytes{name=\"db\"} 0\n"));
  EXPECT_THAT(text, HasSubstr("lxc_mem_usage{name=\"db\",type=\"inactive_file\"} 300\n"));
  EXPECT_THAT(text, HasSubstr("lxc_scrape_collector_success{collector=\"limits\"} 1\n"));
  text = gather("echo web db", all(), false);
  EXPECT_THAT(text, HasSubstr("lxc_memory_working_set_bytes{name=\"web\"} 700\n"));
}

TEST_F(ProcessGroups, EachGroupOnlyWhileSwitchedOn) {
  exporter::CollectorsConfig on;
  on.Limits = true;
  const std::string text = gather("echo web db app", on);
  for (const char* absent : {"lxc_container_", "lxc_network_", "lxc_filesystem_"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }
  EXPECT_THAT(text, HasSubstr("lxc_memory_working_set_bytes{name=\"web\"} 700\n"));
}

}  // namespace
}  // namespace corvid::metrics
