// The optional groups of container families (limits, events, pressure,
// io_devices) as a scraper sees them: the real binary over a fixture cgroup
// v2 tree, the groups switched on by the configuration file's collectors
// section.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Samples = std::map<std::string, std::string>;

// Leaves io_devices out: the per-device families have tests of their own, and the sample totals
// below count on their absence.
const char* const kAllGroups = "collectors:\n  limits: true\n  events: true\n  pressure: true\n";

// The families of the three groups, with the type each is exposed as.
const std::map<std::string, std::string> kGroupFamilies = {
    {"lxc_memory_usage_bytes", "gauge"},
    {"lxc_memory_peak_bytes", "gauge"},
    {"lxc_memory_limit_bytes", "gauge"},
    {"lxc_memory_high_bytes", "gauge"},
    {"lxc_memory_swap_usage_bytes", "gauge"},
    {"lxc_memory_swap_limit_bytes", "gauge"},
    {"lxc_cpu_limit_cores", "gauge"},
    {"lxc_cpu_weight", "gauge"},
    {"lxc_pids_current", "gauge"},
    {"lxc_pids_limit", "gauge"},
    {"lxc_memory_working_set_bytes", "gauge"},
    {"lxc_memory_events_total", "counter"},
    {"lxc_pressure_cpu_waiting_seconds_total", "counter"},
    {"lxc_pressure_cpu_stalled_seconds_total", "counter"},
    {"lxc_pressure_memory_waiting_seconds_total", "counter"},
    {"lxc_pressure_memory_stalled_seconds_total", "counter"},
    {"lxc_pressure_io_waiting_seconds_total", "counter"},
    {"lxc_pressure_io_stalled_seconds_total", "counter"},
};

// The key is the whole series as the answer writes it, labels in their order included. A missing
// sample fails the test without ending it, and the -1 lets the remaining checks still run.
double Value(const Samples& samples, const std::string& key) {
  auto it = samples.find(key);
  if (it == samples.end()) {
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
  return std::stod(it->second);
}

// Counts the samples of one family over all containers. The brace after the name keeps out a
// longer family name that starts the same way; the plain comparison is for a sample without
// labels.
size_t CountFamily(const Samples& samples, const std::string& family) {
  size_t n = 0;
  for (const auto& [key, value] : samples) {
    if (key.rfind(family + "{", 0) == 0 || key == family) ++n;
  }
  return n;
}

// The families of the groups that hold a sample of container `name`.
std::vector<std::string> GroupFamiliesOf(const Samples& samples, const std::string& name) {
  // Filled in the order of kGroupFamilies, a sorted map, so the lists the tests expect must be in
  // alphabetical order too.
  std::vector<std::string> out;
  for (const auto& [family, type] : kGroupFamilies) {
    for (const auto& [key, value] : samples) {
      // The closing quote keeps a container "web" from matching "web2", and `name` has to be the
      // first label. The break lists a family once even when it has several samples, as
      // lxc_memory_events_total does.
      if (key.rfind(family + "{name=\"" + name + "\"", 0) == 0) {
        out.push_back(family);
        break;
      }
    }
  }
  return out;
}

// One scrape seen three ways. The map sorts the samples by key and so loses the order of the
// answer; checks of order and of the TYPE lines therefore use `body`.
struct Scrape {
  std::string body;
  Samples samples;
  std::string log;
};

// Starts corvid over `host` with `extraConfig`, scrapes once and gives the
// answer and the log once the scrape's last container line is in it.
Scrape ScrapeOnce(const Host& host, const std::string& extraConfig, const std::string& lastLine) {
  // Each call starts a process of its own, so counts of log lines begin at zero. The exporter is
  // given only a pointer to `host`, which outlives it here as the caller's object.
  Exporter ex({.extraConfig = extraConfig, .host = &host});
  Scrape out;
  if (!ex.WaitReady()) {
    ADD_FAILURE() << ex.Stderr();
    // The empty result makes the caller's own checks fail as well; the failure added above tells
    // the real cause.
    return out;
  }
  auto res = Request(ex.Port(), "GET", "/metrics");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "scrape failed: " << (res ? res->body : "no connection");
    return out;
  }
  out.body = res->body;
  out.samples = ParseSamples(res->body);
  // The log is waited for because its lines need not be there yet when the answer arrives. When
  // the wait fails the log is still copied, so the later checks can show what was written.
  EXPECT_TRUE(ex.WaitForLog(lastLine)) << ex.Log();
  out.log = ex.Log();
  return out;
}

TEST(CollectorGroupsE2E, EveryFamilyOfAFullCgroupTree) {
  Host host;
  host.AddContainer("web", FullFiles(0));
  // The cgroup directory carries a prefix here while the listing says only "db", so this container
  // covers the lookup by the prefixed name; its samples must still be labelled "db".
  host.AddCgroup("lxc.payload.db", FullFiles(1));
  host.SetListing("web\ndb\n");
  // Containers come out sorted by name, so the line to wait for is that of web, although the
  // listing gives it first.
  const Scrape s = ScrapeOnce(host, kAllGroups, "Get container web pressure: 6 samples");
  const Samples& m = s.samples;

  // Types as the table says: limits are gauges, events and pressure counters.
  for (const auto& [family, type] : kGroupFamilies) {
    EXPECT_THAT(s.body, HasSubstr("# TYPE " + family + " " + type + "\n")) << family;
  }
  const std::string web = "{name=\"web\"}";
  EXPECT_EQ(Value(m, "lxc_memory_usage_bytes" + web), 536870912);
  EXPECT_EQ(Value(m, "lxc_memory_peak_bytes" + web), 805306368);
  EXPECT_EQ(Value(m, "lxc_memory_limit_bytes" + web), 1073741824);
  EXPECT_EQ(Value(m, "lxc_memory_high_bytes" + web), 966367232);
  EXPECT_EQ(Value(m, "lxc_memory_swap_usage_bytes" + web), 1048576);
  EXPECT_EQ(Value(m, "lxc_memory_swap_limit_bytes" + web), 2147483648);
  EXPECT_EQ(Value(m, "lxc_cpu_limit_cores" + web), 2);
  EXPECT_EQ(Value(m, "lxc_cpu_weight" + web), 100);
  EXPECT_EQ(Value(m, "lxc_pids_current" + web), 42);
  EXPECT_EQ(Value(m, "lxc_pids_limit" + web), 1024);
  // The working set: memory.current less memory.stat's inactive_file.
  const std::string stat = FullFiles(0).at("memory.stat");
  // The newline in the pattern ties the key to the start of a line, so a longer key that ends in
  // the same word is not taken.
  const size_t inactive = stat.find("\ninactive_file ");
  // Has to end the test: npos + 15 would wrap around to 14 and read a number from the wrong place.
  ASSERT_NE(inactive, std::string::npos);
  // The pattern is 15 characters long, newline and space included, so the text from there starts
  // with the number, and stod stops at the end of that line.
  EXPECT_EQ(Value(m, "lxc_memory_working_set_bytes" + web),
            536870912 - std::stod(stat.substr(inactive + 15)));
  // Waiting and stalled differ for each resource (2.5 against 1.5 for cpu), so an exchange of the
  // two lines of a pressure file would show.
  EXPECT_EQ(Value(m, "lxc_pressure_cpu_waiting_seconds_total" + web), 2.5);
  EXPECT_EQ(Value(m, "lxc_pressure_cpu_stalled_seconds_total" + web), 1.5);
  EXPECT_EQ(Value(m, "lxc_pressure_memory_waiting_seconds_total" + web), 0.4);
  EXPECT_EQ(Value(m, "lxc_pressure_memory_stalled_seconds_total" + web), 0.25);
  EXPECT_EQ(Value(m, "lxc_pressure_io_waiting_seconds_total" + web), 3);
  EXPECT_EQ(Value(m, "lxc_pressure_io_stalled_seconds_total" + web), 1);
  // One sample per key of memory.events, the kernel's counts as they are.
  const std::map<std::string, double> events = {
      {"high", 12}, {"low", 0}, {"max", 3}, {"oom", 2}, {"oom_group_kill", 0}, {"oom_kill", 1}};
  for (const auto& [event, count] : events) {
    EXPECT_EQ(Value(m, "lxc_memory_events_total{name=\"web\",event=\"" + event + "\"}"), count);
  }
  // The two containers have different values (2 against 1 for oom_kill, 536870913 against
  // 536870912 for the usage), so a sample under the wrong name would be noticed.
  EXPECT_EQ(Value(m, "lxc_memory_events_total{name=\"db\",event=\"oom_kill\"}"), 2);
  EXPECT_EQ(Value(m, "lxc_memory_usage_bytes{name=\"db\"}"), 536870913);

  // Every family has both containers, db before web; nothing more.
  for (const auto& [family, type] : kGroupFamilies) {
    // Six event keys for each of two containers make 12; every other family has one sample per
    // container.
    const size_t want = family == "lxc_memory_events_total" ? 12 : 2;
    EXPECT_EQ(CountFamily(m, family), want) << family;
    // A missing db gives npos, the largest position, and fails the comparison. A missing web would
    // pass it, which is why the count is checked as well.
    EXPECT_LT(s.body.find(family + "{name=\"db\""), s.body.find(family + "{name=\"web\""))
        << family;
  }
  // 187 in all: 70 samples per container and one without a container from the families of every
  // scrape, then per container 17 families with a single sample and the 6 event keys.
  EXPECT_EQ(m.size(), 2u * 70 + 1 + 2 * (17 + 6));
  // Events are sorted by name, whereas the kernel writes low before high.
  EXPECT_LT(s.body.find("event=\"high\""), s.body.find("event=\"low\""));
  EXPECT_LT(s.body.find("event=\"oom_group_kill\""), s.body.find("event=\"oom_kill\""));

  EXPECT_THAT(LinesWith(s.log, "[WARNING]"), IsEmpty()) << s.log;
  // Eleven is the number of gauges in kGroupFamilies, all of which come from the limits group.
  EXPECT_EQ(LinesWith(s.log, "Get container db limits: 11 samples").size(), 1u) << s.log;
  EXPECT_EQ(LinesWith(s.log, "Get container db events: 6 samples").size(), 1u) << s.log;
  // Each group lists the containers itself, like the four families.
  EXPECT_EQ(LinesWith(s.log, "Get container name all: [web db]").size(), 7u) << s.log;
}

TEST(CollectorGroupsE2E, WhatTheKernelDoesNotWriteIsAbsentWithoutAWarning) {
  Host host;
  // No limit anywhere: the kernel writes "max".
  auto unlimited = FullFiles(0);
  for (const char* file : {"memory.max", "memory.high", "memory.swap.max", "pids.max"}) {
    // "max" is the kernel's word for no limit. It has to remove the sample, as no number would be
    // true for it.
    unlimited[file] = "max\n";
  }
  // The first field is the quota and the second the period, so here only the quota is unlimited;
  // the period alone must not produce a sample.
  unlimited["cpu.max"] = "max 100000\n";
  host.AddContainer("unlimited", unlimited);
  // An older kernel: no memory.peak, no full line in cpu.pressure.
  auto old = FullFiles(1);
  old.erase("memory.peak");
  // Only the "some" line, which feeds the waiting family; the stalled family comes from "full" and
  // has nothing to read.
  old["cpu.pressure"] = "some avg10=0.00 avg60=0.00 avg300=0.00 total=7000000\n";
  host.AddContainer("old", old);
  // No swap accounting, PSI off, no pids controller enabled.
  auto bare = FullFiles(2);
  for (const char* file : {"memory.swap.current", "memory.swap.max", "cpu.pressure",
                           "memory.pressure", "io.pressure", "pids.current", "pids.max"}) {
    // Seven files feed ten families: one each for the four swap and pids files, two each for the
    // three pressure files.
    bare.erase(file);
  }
  host.AddContainer("bare", bare);
  host.SetListing("unlimited old bare\n");
  const Scrape s = ScrapeOnce(host, kAllGroups, "Get container unlimited pressure: 6 samples");
  const Samples& m = s.samples;

  // Thirteen of the eighteen families remain. The five missing ones are the limits set to "max"
  // above; the current usage of the same resources stays.
  EXPECT_EQ(
      GroupFamiliesOf(m, "unlimited"),
      (std::vector<std::string>{
          "lxc_cpu_weight", "lxc_memory_events_total", "lxc_memory_peak_bytes",
          "lxc_memory_swap_usage_bytes", "lxc_memory_usage_bytes", "lxc_memory_working_set_bytes",
          "lxc_pids_current", "lxc_pressure_cpu_stalled_seconds_total",
          "lxc_pressure_cpu_waiting_seconds_total", "lxc_pressure_io_stalled_seconds_total",
          "lxc_pressure_io_waiting_seconds_total", "lxc_pressure_memory_stalled_seconds_total",
          "lxc_pressure_memory_waiting_seconds_total"}));
  // The kernel counts in microseconds, so total=7000000 is exposed as 7 seconds.
  EXPECT_EQ(Value(m, "lxc_pressure_cpu_waiting_seconds_total{name=\"old\"}"), 7);
  EXPECT_EQ(m.count("lxc_pressure_cpu_stalled_seconds_total{name=\"old\"}"), 0u);
  EXPECT_EQ(m.count("lxc_memory_peak_bytes{name=\"old\"}"), 0u);
  // The two lost are the memory peak, whose file is gone, and the stalled cpu time, whose line is
  // gone.
  EXPECT_EQ(GroupFamiliesOf(m, "old").size(), kGroupFamilies.size() - 2);
  // Eight families are left: seven of the eleven limits and the events. The sum further down
  // counts the same seven as 11 - 4, since the event samples are subtracted from the total.
  EXPECT_EQ(GroupFamiliesOf(m, "bare"),
            (std::vector<std::string>{"lxc_cpu_limit_cores", "lxc_cpu_weight",
                                      "lxc_memory_events_total", "lxc_memory_high_bytes",
                                      "lxc_memory_limit_bytes", "lxc_memory_peak_bytes",
                                      "lxc_memory_usage_bytes", "lxc_memory_working_set_bytes"}));
  // The four families of every scrape are whole.
  EXPECT_EQ(m.size() - CountFamily(m, "lxc_memory_events_total"),
            3u * 70 + 1 + (17 - 5) + (17 - 2) + (11 - 4));

  // A file that is not there is a debug line naming it, never a warning.
  EXPECT_THAT(LinesWith(s.log, "[WARNING]"), IsEmpty()) << s.log;
  const auto skipped = LinesWith(s.log, "skipped: stat /sys/fs/cgroup/");
  // One file missing for old and seven for bare. A "max" and the absent "full" line add nothing
  // here, because those files exist and were read.
  EXPECT_EQ(skipped.size(), 1u + 7) << s.log;
  for (const auto& line : skipped) EXPECT_THAT(line, HasSubstr("[DEBUG]"));
  EXPECT_EQ(LinesWith(s.log,
                      "Get container old memory.peak skipped: stat "
                      "/sys/fs/cgroup/old/memory.peak: no such file or directory")
                .size(),
            1u)
      << s.log;
  // The group still logs its closing line when none of its files exist, so an empty result can be
  // told from a group that never ran.
  EXPECT_EQ(LinesWith(s.log, "Get container bare pressure: 0 samples").size(), 1u) << s.log;
}

TEST(CollectorGroupsE2E, ABrokenFileIsAWarningAndLeavesTheOtherFamiliesIntact) {
  Host host;
  auto broken = FullFiles(0);
  // Four kinds of damage, one per file: a word that is no number, a quota without its period, an
  // event without its count and a pressure line without its total.
  broken["memory.max"] = "lots\n";
  broken["cpu.max"] = "max\n";
  // The first line is well formed, yet the family is expected to have no sample at all for this
  // container: one bad line discards the whole file.
  broken["memory.events"] = "low 0\noom_kill\n";
  broken["io.pressure"] = "some avg10=0.00 avg60=0.00 avg300=0.00\n";
  host.AddContainer("broken", broken);
  host.AddContainer("fine", FullFiles(1));
  host.SetListing("fine broken\n");
  const Scrape s = ScrapeOnce(host, kAllGroups, "Get container fine pressure: 6 samples");
  const Samples& m = s.samples;

  // Only the families of the broken files lose the container's sample.
  std::vector<std::string> want;
  for (const auto& [family, type] : kGroupFamilies) {
    // Five families drop out, as the "_io_" test matches both the waiting and the stalled time of
    // io.pressure. The other thirteen must be there, in the same map order that GroupFamiliesOf
    // uses.
    if (family != "lxc_memory_limit_bytes" && family != "lxc_cpu_limit_cores" &&
        family != "lxc_memory_events_total" && family.find("_io_") == std::string::npos) {
      want.push_back(family);
    }
  }
  EXPECT_EQ(GroupFamiliesOf(m, "broken"), want);
  EXPECT_EQ(GroupFamiliesOf(m, "fine").size(), kGroupFamilies.size());
  EXPECT_EQ(Value(m, "lxc_memory_usage_bytes{name=\"broken\"}"), 536870912);
  // From the families of every scrape, which a broken file of a group must not disturb.
  EXPECT_EQ(Value(m, "lxc_cpu_usage{name=\"broken\",type=\"usage\"}"), 1234567);

  const auto warnings = LinesWith(s.log, "[WARNING]");
  // One warning per file, not per family: io.pressure feeds two families and is reported once.
  EXPECT_EQ(warnings.size(), 4u) << s.log;
  for (const char* line :
       {"Get container broken memory.max failed: parse float \"lots\": invalid syntax",
        "Get container broken cpu.max failed: invalid cpu.max format",
        "Get container broken memory.events failed: invalid memory.events line format",
        "Get container broken io.pressure failed: invalid pressure line format"}) {
    EXPECT_EQ(LinesWith(s.log, line).size(), 1u) << line << "\n" << s.log;
  }
}

TEST(CollectorGroupsE2E, AFileThatCannotBeTheKernelsIsRefusedWithAWarning) {
  Host host;
  auto files = FullFiles(0);
  // Taken out of the map first, so that no plain file stands where the directory of the same name
  // is created below.
  files.erase("memory.max");
  host.AddContainer("web", files);
  fs::create_directories(host.CgroupRoot() / "web" / "memory.max");
  host.AddContainer("big", FullFiles(1));
  // 1048577 bytes, one more than the limit of 1 MiB, so the test sits right at the boundary.
  WriteFile(host.CgroupRoot() / "big" / "memory.events", std::string((1 << 20) + 1, '\n'));
  host.SetListing("web big\n");
  const Scrape s = ScrapeOnce(host, kAllGroups, "Get container web pressure: 6 samples");
  EXPECT_EQ(LinesWith(s.log, "[WARNING]").size(), 2u) << s.log;
  EXPECT_EQ(LinesWith(s.log,
                      "Get container web memory.max failed: read "
                      "/sys/fs/cgroup/web/memory.max: is a directory")
                .size(),
            1u)
      << s.log;
  EXPECT_EQ(LinesWith(s.log,
                      "Get container big memory.events failed: read "
                      "/sys/fs/cgroup/big/memory.events: file too large (over 1 MiB)")
                .size(),
            1u)
      << s.log;
  // Each container loses exactly one family, web its memory limit and big its events; the rest of
  // their groups is still read.
  EXPECT_EQ(GroupFamiliesOf(s.samples, "web").size(), kGroupFamilies.size() - 1);
  EXPECT_EQ(GroupFamiliesOf(s.samples, "big").size(), kGroupFamilies.size() - 1);
}

TEST(CollectorGroupsE2E, AContainerWithoutCgroupIsOneWarningPerGroup) {
  Host host;
  host.AddContainer("web", FullFiles(0));
  // The listing names a container that has no cgroup, as if it had ended after being listed.
  host.SetListing("nowhere web\n");
  const Scrape s = ScrapeOnce(host, kAllGroups, "Get container web pressure: 6 samples");
  EXPECT_THAT(GroupFamiliesOf(s.samples, "nowhere"), IsEmpty());
  // One per group and one per family of every scrape.
  EXPECT_EQ(LinesWith(s.log, "[WARNING]").size(), 7u) << s.log;
  for (const char* group : {"limits", "events", "pressure"}) {
    EXPECT_EQ(LinesWith(s.log, std::string("Get container nowhere ") + group +
                                   " stat failed: container not found")
                  .size(),
              1u)
        << group << "\n"
        << s.log;
  }
  // The group gives up once the container is not found, so no file of it is tried and no warning
  // per file follows.
  EXPECT_THAT(s.log, Not(HasSubstr("Get container nowhere memory.max")));
}

TEST(CollectorGroupsE2E, EachGroupByItsOwnKey) {
  Host host;
  host.AddContainer("web", FullFiles(0));
  host.SetListing("web\n");
  struct Case {
    std::string config;
    std::string lastLine;
    // Families expected for the group alone; 11, 1 and 6 add up to the 18 of kGroupFamilies.
    size_t families;
  } cases[] = {
      {"collectors:\n  limits: true\n", "Get container web limits: 11 samples", 11},
      {"collectors:\n  events: true\n", "Get container web events: 6 samples", 1},
      {"collectors:\n  pressure: true\n  limits: false\n", "Get container web pressure: 6 samples",
       6},
  };
  for (const auto& c : cases) {
    const Scrape s = ScrapeOnce(host, c.config, c.lastLine);
    EXPECT_EQ(GroupFamiliesOf(s.samples, "web").size(), c.families) << c.config;
    // Four listings for the families of every scrape and one for the single group switched on. A
    // group set to false, as limits is in the last case, must not list.
    EXPECT_EQ(LinesWith(s.log, "Get container name all: [web]").size(), 5u) << c.config;
  }
}

TEST(CollectorGroupsE2E, WithoutTheGroupsTheAnswerIsAsBefore) {
  Host host;
  host.AddContainer("web", FullFiles(0));
  host.AddContainer("db", FullFiles(1));
  host.SetListing("web db\n");
  // No section, a section with no value and every group switched off have to behave alike; "no" is
  // checked as another spelling of false.
  for (const std::string config :
       {"", "collectors:\n", "collectors:\n  limits: false\n  events: false\n  pressure: no\n"}) {
    // With the groups off no pressure line is ever logged, so the wait is for a line from the
    // families of every scrape.
    const Scrape s = ScrapeOnce(host, config, "Get container web memory stat:");
    EXPECT_EQ(s.samples.size(), 2u * 70 + 1) << config;
    for (const auto& [family, type] : kGroupFamilies) {
      // Searches the whole body, so a TYPE line without samples would fail too.
      EXPECT_THAT(s.body, Not(HasSubstr(family))) << config;
    }
    EXPECT_EQ(LinesWith(s.log, "Get container name all").size(), 4u) << config;
    EXPECT_THAT(s.log, Not(HasSubstr("skipped"))) << config;
  }
}

TEST(CollectorGroupsE2E, ABrokenCollectorsSectionStopsTheStart) {
  struct Case {
    std::string config;
    std::string error;
  } cases[] = {
      {"collectors:\n  limit: true\n", "line 8: unknown key \"limit\" in collectors"},
      {"collectors:\n  events: sometimes\n",
       "line 8: cannot unmarshal !!str `sometimes` into bool"},
      {"collectors: [limits]\n", "line 7: cannot unmarshal !!seq into exporter.CollectorsConfig"},
  };
  for (const auto& c : cases) {
    Exporter ex({.extraConfig = c.config});
    // Waits for the process to end by itself with status 1; without that the checks of its output
    // would mean little, so the case stops here.
    ASSERT_EQ(ex.Wait(), 1) << c.config << ex.Stderr();
    const std::string text = "yaml: unmarshal errors:\n  " + c.error;
    EXPECT_THAT(ex.Stderr(), HasSubstr("Failed to parse config file: yaml:")) << c.config;
    EXPECT_THAT(ex.Stderr(), HasSubstr(text)) << c.config;
    // A file that cannot be used must not be replaced by the defaults, which would hide the
    // mistake from the operator.
    EXPECT_THAT(ex.Stderr(), Not(HasSubstr("Use default config"))) << c.config;
    EXPECT_THAT(ex.Stdout(), Not(HasSubstr("Listening"))) << c.config;
  }
}

// The I/O families over the fixture host's block devices (bound over
// /sys/dev/block): nvme0n1's partition holds the LVM volume dm-0.
TEST(CollectorGroupsE2E, IoSumsEachBioOnceAndShowsDevicesAndLimitsWhenAsked) {
  Host host;
  // On LVM: the kernel charged each bio to dm-0 and again to the disk.
  auto lvm = FullFiles(0);
  // Adding both lines would give 8192 bytes read and 4 writes, while the sums below expect 4096
  // and 2. The 512 discarded bytes stand on dm-0 alone and must not be lost.
  lvm["io.stat"] =
      "259:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=0 dios=0\n"
      "253:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=512 dios=1\n";
  // Two real limits on the disk and none on dm-0, so just two of the four limit families get a
  // sample.
  lvm["io.max"] =
      "259:0 rbps=2097152 wbps=max riops=max wiops=120\n"
      "253:0 rbps=max wbps=max riops=max wiops=max\n";
  host.AddContainer("lvm", lvm);
  // A kernel that ran a device with nothing to print into the next one's
  // line, and one that could not name a device; 253:10 is no device of
  // this host.
  auto quirk = FullFiles(1);
  // The counters of the first line belong to 8:0, which is sda, and 253:10 has none of its own.
  // The sums are then 100 + 10 = 110 bytes and 1 + 1 = 2 reads.
  quirk["io.stat"] =
      "253:10 8:0 rbytes=100 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n"
      "(unknown) rbytes=10 wbytes=0 rios=1 wios=0 dbytes=0 dios=0\n";
  // Without the file there is no limit to show, and the check for warnings below includes this
  // case.
  quirk.erase("io.max");
  host.AddContainer("quirk", quirk);
  host.SetListing("lvm quirk\n");

  const std::string asked = "collectors:\n  limits: true\n  io_devices: true\n";
  // Three devices with six counters each make the 18 samples.
  const Scrape s = ScrapeOnce(host, asked, "Get container quirk io_devices: 18 samples");
  const Samples& m = s.samples;
  EXPECT_EQ(Value(m, "lxc_io_usage{name=\"lvm\",type=\"read_bytes\"}"), 4096);
  EXPECT_EQ(Value(m, "lxc_io_usage{name=\"lvm\",type=\"write_ios\"}"), 2);
  EXPECT_EQ(Value(m, "lxc_io_usage{name=\"lvm\",type=\"dbytes\"}"), 512);
  // The quirk line is read, not refused: sda and both unknown devices.
  EXPECT_EQ(Value(m, "lxc_io_usage{name=\"quirk\",type=\"read_bytes\"}"), 110);
  EXPECT_EQ(Value(m, "lxc_io_usage{name=\"quirk\",type=\"read_ios\"}"), 2);

  // Every device, stacked ones too, by the kernel's name or MAJ:MIN.
  EXPECT_THAT(s.body, HasSubstr("# TYPE lxc_io_device_read_bytes_total counter\n"));
  // A device without counters is still shown, with 0, and one without a name in sysfs keeps the
  // text the kernel wrote as its label.
  const std::map<std::string, double> reads = {
      {"{name=\"lvm\",device=\"dm-0\"}", 4096},      {"{name=\"lvm\",device=\"nvme0n1\"}", 4096},
      {"{name=\"quirk\",device=\"(unknown)\"}", 10}, {"{name=\"quirk\",device=\"253:10\"}", 0},
      {"{name=\"quirk\",device=\"sda\"}", 100},
  };
  for (const auto& [labels, value] : reads) {
    EXPECT_EQ(Value(m, "lxc_io_device_read_bytes_total" + labels), value) << labels;
  }
  for (const char* family :
       {"lxc_io_device_read_bytes_total", "lxc_io_device_written_bytes_total",
        "lxc_io_device_reads_total", "lxc_io_device_writes_total",
        "lxc_io_device_discarded_bytes_total", "lxc_io_device_discards_total"}) {
    // Two devices of lvm and three of quirk, in each of the six families.
    EXPECT_EQ(CountFamily(m, family), 5u) << family;
  }
  EXPECT_EQ(Value(m, "lxc_io_device_discards_total{name=\"lvm\",device=\"dm-0\"}"), 1);

  // io.max: a limit per device, "max" none.
  EXPECT_THAT(s.body, HasSubstr("# TYPE lxc_io_limit_read_bytes_per_second gauge\n"));
  EXPECT_EQ(Value(m, "lxc_io_limit_read_bytes_per_second{name=\"lvm\",device=\"nvme0n1\"}"),
            2097152);
  EXPECT_EQ(Value(m, "lxc_io_limit_write_ios_per_second{name=\"lvm\",device=\"nvme0n1\"}"), 120);
  EXPECT_EQ(CountFamily(m, "lxc_io_limit_read_bytes_per_second"), 1u);
  EXPECT_EQ(CountFamily(m, "lxc_io_limit_write_bytes_per_second"), 0u);
  EXPECT_EQ(CountFamily(m, "lxc_io_limit_read_ios_per_second"), 0u);
  EXPECT_EQ(CountFamily(m, "lxc_io_limit_write_ios_per_second"), 1u);

  EXPECT_THAT(LinesWith(s.log, "[WARNING]"), IsEmpty()) << s.log;
  // A device sysfs does not know: one debug line per scrape, whichever
  // family asked first.
  EXPECT_EQ(LinesWith(s.log, "Block device 253:10 of container quirk").size(), 1u) << s.log;
  EXPECT_EQ(LinesWith(s.log, "Block device (unknown) of container quirk").size(), 1u) << s.log;
}

// Off by default: no per-device series, and the sum is the same.
TEST(CollectorGroupsE2E, IoDevicesOffByDefault) {
  Host host;
  auto lvm = FullFiles(0);
  // The read bytes alone, on both levels of the stack: the sum must count them once even though no
  // per-device family is asked for.
  lvm["io.stat"] = "259:0 rbytes=4096\n253:0 rbytes=4096\n";
  host.AddContainer("lvm", lvm);
  host.SetListing("lvm\n");
  const Scrape s = ScrapeOnce(host, "", "Get container lvm io stat:");
  EXPECT_EQ(Value(s.samples, "lxc_io_usage{name=\"lvm\",type=\"read_bytes\"}"), 4096);
  // The bare prefix covers every per-device family at once, TYPE lines included.
  EXPECT_THAT(s.body, Not(HasSubstr("lxc_io_device_")));
  EXPECT_THAT(s.body, Not(HasSubstr("lxc_io_limit_")));
}

}  // namespace
}  // namespace corvid::e2e
