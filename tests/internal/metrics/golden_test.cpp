// Every collector over each real kernel's statistics files, compared with the
// whole answer that the kernel's files must give: what a scrape of a host with
// one container of that kernel shows. Set CORVID_UPDATE_GOLDEN=1 to write the
// golden files anew after a deliberate change, and read their diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/exporter/registry.h"
#include "internal/metrics/collection.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/text_format.h"
#include "tests/internal/lxc/test_util.h"
#include "tests/pkg/logger/capture_writer.h"

namespace corvid::metrics {
namespace {

namespace fs = std::filesystem;
using lxc::testing_util::kFixtures;
using lxc::testing_util::readFile;
using lxc::testing_util::TempDir;
using lxc::testing_util::writeFile;

const fs::path kGolden = fs::path(CORVID_SOURCE_DIR) / "tests/fixtures/golden";
// The host's block devices that the kernels' io.stat files name.
const std::string kBlockFixtures = std::string(CORVID_SOURCE_DIR) + "/tests/fixtures/sysblock";

// A registry of its own with every collector that registered itself, each
// in its group, reading the fixture tree `root` with the listing `listing`
// and the groups of `collectors` on; the process-wide one stays as it is.
std::shared_ptr<exporter::Registry> everyCollector(const std::string& root, const fs::path& listing,
                                                   const exporter::CollectorsConfig& collectors) {
  auto registry = exporter::NewRegistry();
  for (const exporter::Registration& r : exporter::DefaultRegistry()->GetRegistrations()) {
    registry->Register(r.metric, r.group);
  }
  registry->SetReader([root, listing] {
    lxc::Lxc reader(root, listing.string());
    reader.SetBlockRoot(kBlockFixtures);
    return reader;
  });
  registry->SetCollectors(collectors);
  return registry;
}

// The text answer of every registered collector, the optional groups on,
// for a host whose one running container is the fixture `kernel`.
std::string scrape(const std::string& kernel) {
  TempDir tmp;
  const fs::path listing = tmp.path() / "lxc-ls";
  writeFile(listing, "#!/bin/sh\necho " + kernel + "\n");
  fs::permissions(listing, fs::perms::owner_all);
  exporter::CollectorsConfig groups;
  groups.Limits = groups.Events = groups.Pressure = groups.IoDevices = true;
  prom::Registry prometheus;
  EXPECT_FALSE(prometheus.Register(everyCollector(kFixtures, listing, groups)));
  prom::Families families;
  EXPECT_FALSE(prometheus.Gather(families));
  std::string text;
  prom::EncodeText(families, text);
  return text;
}

TEST(Golden, EachKernelsFilesGiveTheirWholeAnswer) {
  const bool update = std::getenv("CORVID_UPDATE_GOLDEN") != nullptr;
  for (const char* kernel : {"linux-5.10", "linux-6.1", "linux-6.8", "linux-6.18"}) {
    SCOPED_TRACE(kernel);
    const std::string got = scrape(kernel);
    const fs::path golden = kGolden / (std::string(kernel) + ".prom");
    if (update) writeFile(golden, got);
    ASSERT_TRUE(fs::exists(golden)) << golden;
    EXPECT_EQ(got, readFile(golden.string()));
  }
}

// A host of many containers, so that each family reads them on two threads:
// container i has cpu usage i + 1 and, every seventh, a broken file of one
// family. Every container must show its own numbers, the samples and the
// warnings must come in name order, and every broken file must be named once.
TEST(Golden, ManyContainersShowTheirOwnRecordsInNameOrder) {
  constexpr int kContainers = 3 * static_cast<int>(kSplitReadsFrom);
  TempDir tmp;
  const fs::path root = tmp.path() / "cgroup";
  std::string names;
  std::vector<std::string> broken;
  for (int i = 0; i < kContainers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "ct-%03d", i);
    names += std::string(name) + "\n";
    const fs::path dir = root / name;
    fs::create_directories(dir);
    writeFile(dir / "cpu.stat",
              "usage_usec " + std::to_string(i + 1) + "\nuser_usec 1\nsystem_usec 2\n");
    writeFile(dir / "memory.stat", readFile(kFixtures + "/linux-6.8/memory.stat"));
    writeFile(dir / "io.stat", readFile(kFixtures + "/linux-6.8/io.stat"));
    writeFile(dir / "cgroup.stat", readFile(kFixtures + "/linux-6.8/cgroup.stat"));
    if (i % 7 == 3) {
      const char* file = i % 2 == 0 ? "memory.stat" : "cpu.stat";
      writeFile(dir / file, "usage_usec x\nanon x\n");
      broken.push_back(std::string(name) + " " + (i % 2 == 0 ? "memory" : "cpu"));
    }
  }
  const fs::path listing = tmp.path() / "lxc-ls";
  writeFile(tmp.path() / "names", names);
  writeFile(listing, "#!/bin/sh\nexec cat " + (tmp.path() / "names").string() + "\n");
  fs::permissions(listing, fs::perms::owner_all);

  std::vector<std::string> lines;
  logger::Init(std::make_unique<logger::CaptureWriter>(&lines), "info");
  prom::Registry prometheus;
  ASSERT_FALSE(prometheus.Register(everyCollector(root.string(), listing, {})));
  prom::Families families;
  EXPECT_FALSE(prometheus.Gather(families));
  logger::ResetForTest();
  std::string text;
  prom::EncodeText(families, text);

  // cpu usage: each container's own value, in name order; none for the
  // containers whose cpu.stat is broken.
  std::size_t from = 0;
  int shown = 0;
  for (int i = 0; i < kContainers; ++i) {
    char sample[96];
    std::snprintf(sample, sizeof sample, "lxc_cpu_usage{name=\"ct-%03d\",type=\"usage\"} %d\n", i,
                  i + 1);
    const std::size_t at = text.find(sample);
    const bool brokenCpu = i % 7 == 3 && i % 2 != 0;
    if (brokenCpu) {
      EXPECT_EQ(at, std::string::npos) << sample;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << sample;
    EXPECT_GE(at, from) << "out of order: " << sample;
    from = at;
    ++shown;
  }
  EXPECT_GT(shown, kContainers / 2);
  // One warning per broken file, naming it, in name order within each family.
  std::vector<std::string> warned;
  for (const std::string& line : lines) {
    const std::size_t at = line.find("Get container ct-");
    if (at == std::string::npos || line.find("stat failed") == std::string::npos) continue;
    const std::string rest = line.substr(at + 14);
    warned.push_back(rest.substr(0, rest.find(" stat failed")));
  }
  std::vector<std::string> expected = broken;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const std::string& a, const std::string& b) {
                     return a.substr(a.find(' ')) < b.substr(b.find(' '));
                   });
  std::vector<std::string> got = warned;
  std::stable_sort(got.begin(), got.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  EXPECT_EQ(got, expected);
}

// The optional groups over a host of many containers, so that each group's
// files are read on two threads (the second half read ahead): container i
// has memory.current 1000 + i, i + 1 tasks, i seconds of cpu waiting and i
// oom events; every fifth has no pids.current (the kernel without the
// controller: no sample and no warning), every eleventh a broken
// cpu.pressure, and a few containers, in both halves of the windows the
// reads go by, have no directory at all.
// Every container must show its own numbers in name order, and the warnings
// of each group must come once each, in name order, as one thread gives them.
TEST(Golden, ManyContainersGroupsReadAheadKeepTheirOwnFiles) {
  // Two windows of the read ahead.
  constexpr int kContainers = static_cast<int>(2 * kReadAheadMost + 3 * kSplitReadsFrom);
  const auto nameOf = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "ct-%03d", i);
    return std::string(name);
  };
  const auto gone = [](int i) { return i == 20 || i == 300 || i == kContainers - 40; };
  const auto noPids = [](int i) { return i % 5 == 1; };
  const auto brokenPressure = [](int i) { return i % 11 == 4; };
  TempDir tmp;
  const fs::path root = tmp.path() / "cgroup";
  std::string names;
  for (int i = 0; i < kContainers; ++i) {
    const std::string name = nameOf(i);
    names += name + "\n";
    if (gone(i)) continue;
    const fs::path dir = root / name;
    fs::create_directories(dir);
    for (const char* file : {"cpu.stat", "memory.stat", "io.stat", "cgroup.stat"}) {
      writeFile(dir / file, readFile(kFixtures + "/linux-6.8/" + file));
    }
    writeFile(dir / "memory.current", std::to_string(1000 + i) + "\n");
    writeFile(dir / "memory.max", "max\n");
    if (!noPids(i)) writeFile(dir / "pids.current", std::to_string(i + 1) + "\n");
    writeFile(dir / "memory.events", "low 0\nhigh 0\nmax 0\noom " + std::to_string(i) +
                                         "\noom_kill 0\noom_group_kill 0\n");
    writeFile(dir / "cpu.pressure", brokenPressure(i)
                                        ? std::string("some x\n")
                                        : "some avg10=0.00 avg60=0.00 avg300=0.00 total=" +
                                              std::to_string(i) + "000000\n");
  }
  const fs::path listing = tmp.path() / "lxc-ls";
  writeFile(tmp.path() / "names", names);
  writeFile(listing, "#!/bin/sh\nexec cat " + (tmp.path() / "names").string() + "\n");
  fs::permissions(listing, fs::perms::owner_all);

  std::vector<std::string> lines;
  logger::Init(std::make_unique<logger::CaptureWriter>(&lines), "info");
  exporter::CollectorsConfig groups;
  groups.Limits = groups.Events = groups.Pressure = true;
  prom::Registry prometheus;
  ASSERT_FALSE(prometheus.Register(everyCollector(root.string(), listing, groups)));
  prom::Families families;
  EXPECT_FALSE(prometheus.Gather(families));
  logger::ResetForTest();
  std::string text;
  prom::EncodeText(families, text);

  // Each family's samples: the container's own value, in name order, none
  // for a container without the file or without a directory.
  struct Case {
    const char* family;
    bool (*absent)(int);
    std::string (*value)(int);
  };
  const Case cases[] = {
      {"lxc_memory_usage_bytes{name=\"%s\"} ", [](int) { return false; },
       [](int i) { return std::to_string(1000 + i); }},
      {"lxc_pids_current{name=\"%s\"} ", [](int i) { return i % 5 == 1; },
       [](int i) { return std::to_string(i + 1); }},
      {"lxc_memory_events_total{name=\"%s\",event=\"oom\"} ", [](int) { return false; },
       [](int i) { return std::to_string(i); }},
      {"lxc_pressure_cpu_waiting_seconds_total{name=\"%s\"} ", [](int i) { return i % 11 == 4; },
       [](int i) { return std::to_string(i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    std::size_t from = 0;
    for (int i = 0; i < kContainers; ++i) {
      char prefix[128];
      std::snprintf(prefix, sizeof prefix, c.family, nameOf(i).c_str());
      const std::size_t at = text.find(prefix);
      if (gone(i) || c.absent(i)) {
        EXPECT_EQ(at, std::string::npos) << prefix;
        continue;
      }
      ASSERT_NE(at, std::string::npos) << prefix;
      EXPECT_GE(at, from) << "out of order: " << prefix;
      from = at;
      const std::size_t value = at + std::string_view(prefix).size();
      EXPECT_EQ(text.substr(value, text.find('\n', value) - value), c.value(i)) << prefix;
    }
  }

  // The warnings of each group, in the order logged.
  struct Warned {
    const char* marker;  // what the group's warnings say after the name
    std::vector<std::string> expected;
    std::vector<std::string> got;
  };
  Warned warned[] = {{" limits stat failed", {}, {}},
                     {" events stat failed", {}, {}},
                     {" pressure stat failed", {}, {}},
                     {" cpu.pressure failed", {}, {}}};
  for (int i = 0; i < kContainers; ++i) {
    if (gone(i)) {
      for (int g = 0; g < 3; ++g) warned[g].expected.push_back(nameOf(i));
    } else if (brokenPressure(i)) {
      warned[3].expected.push_back(nameOf(i));
    }
  }
  for (const std::string& line : lines) {
    const std::size_t at = line.find("Get container ct-");
    if (at == std::string::npos) continue;
    EXPECT_EQ(line.find("pids.current"), std::string::npos) << line;
    for (Warned& w : warned) {
      if (line.find(w.marker, at) != std::string::npos) w.got.push_back(line.substr(at + 14, 6));
    }
  }
  for (const Warned& w : warned) EXPECT_EQ(w.got, w.expected) << w.marker;
}

}  // namespace
}  // namespace corvid::metrics
