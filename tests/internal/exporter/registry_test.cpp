/*
 * Exercises the exporter's collector registry and the table helpers behind its metrics. The first
 * tests look at the process-wide default registry, checking order, switches and that switched-off
 * groups stay silent. Later ones build their own registries, plug them into a Prometheus registry,
 * gather, and compare the encoded text. The self-report tests run the container collectors over
 * files in a temporary directory, with a small shell script answering as the container listing.
 * The last tests check name quoting and the row tables without any registry.
 */
#include "internal/exporter/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "internal/metrics/collection.h"
#include "internal/metrics/lxc_cgroup.h"
#include "internal/metrics/lxc_cpu.h"
#include "internal/metrics/lxc_events.h"
#include "internal/metrics/lxc_filesystem.h"
#include "internal/metrics/lxc_io.h"
#include "internal/metrics/lxc_limits.h"
#include "internal/metrics/lxc_memory.h"
#include "internal/metrics/lxc_network.h"
#include "internal/metrics/lxc_pressure.h"
#include "internal/metrics/lxc_state.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/status.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/text_format.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::metrics {
namespace {

// The collectors register themselves from their own source files; the
// linker must keep every one, in the order cgroup, CPU, I/O, memory, status,
// then the optional groups limits, events, pressure, io_devices, state,
// network, filesystem.
TEST(Registration, EveryCollectorInOrder) {
  const auto collectors = exporter::DefaultRegistry()->GetMetrics();
  // Fatal on a mismatch, because the fixed indexes below would read past the end of a shorter
  // list.
  ASSERT_EQ(collectors.size(), 12u);
  EXPECT_NE(dynamic_cast<LxcCgroup*>(collectors[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcCpu*>(collectors[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcIo*>(collectors[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcMem*>(collectors[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<Status*>(collectors[4].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcLimits*>(collectors[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcEvents*>(collectors[6].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcPressure*>(collectors[7].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcIoDevices*>(collectors[8].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcState*>(collectors[9].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcNetwork*>(collectors[10].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcFilesystem*>(collectors[11].get()), nullptr);
}

// The optional groups register with their switch, the others with none.
TEST(Registration, EachOptionalGroupWithItsSwitch) {
  const auto registrations = exporter::DefaultRegistry()->GetRegistrations();
  ASSERT_EQ(registrations.size(), 12u);
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(registrations[i].group, exporter::kEveryScrape) << i;
  EXPECT_EQ(registrations[5].group, &exporter::CollectorsConfig::Limits);
  EXPECT_EQ(registrations[6].group, &exporter::CollectorsConfig::Events);
  EXPECT_EQ(registrations[7].group, &exporter::CollectorsConfig::Pressure);
  EXPECT_EQ(registrations[8].group, &exporter::CollectorsConfig::IoDevices);
  EXPECT_EQ(registrations[9].group, &exporter::CollectorsConfig::State);
  EXPECT_EQ(registrations[10].group, &exporter::CollectorsConfig::Network);
  EXPECT_EQ(registrations[11].group, &exporter::CollectorsConfig::Filesystem);
}

TEST(Registration, OptionalGroupsCollectNothingUntilSwitchedOn) {
  // All off, as before the server's set-up: the groups neither list
  // containers nor emit anything.
  for (const exporter::Registration& r : exporter::DefaultRegistry()->GetRegistrations()) {
    const auto& metric = r.metric;
    if (r.group == exporter::kEveryScrape) continue;
    // A fresh registry for each group, on which SetCollectors is never called, so the switches
    // keep their default values.
    auto registry = exporter::NewRegistry();
    registry->Register(metric, r.group);
    prom::Registry prometheus;
    // Register and Gather return an error that tests true on failure, so ASSERT_FALSE here means
    // the call succeeded.
    ASSERT_FALSE(prometheus.Register(registry));
    prom::Families got;
    ASSERT_FALSE(prometheus.Gather(got));
    EXPECT_TRUE(got.Empty());
  }
}

// Emits one fixed sample and ignores the container reader it is handed, so registry tests need no
// container files. The constant labels matter: collecting the same instance twice yields an
// identical series.
class Counting : public exporter::Metric {
 public:
  explicit Counting(baseMetrics base) : base_(std::move(base)) {}
  bool Collect(prom::Sink& sink, lxc::Lxc&) override {
    // The label values follow the order of the label names given to NewMetrics: "c1" is the name,
    // "usage" the type.
    base_.collect(sink, {"c1", "usage"}, 42);
    return true;
  }

 private:
  baseMetrics base_;
};

// A collector of a group is collected exactly while its registry's
// configuration has the group on; one of every scrape always.
TEST(Registry, CollectsAGroupOnlyWhileItsSwitchIsOn) {
  // One registry serves all the cases and is registered with Prometheus once, so each case shows
  // that a changed switch takes effect at the next gathering.
  auto registry = exporter::NewRegistry();
  registry->Register(std::make_shared<Counting>(NewMetrics("x_usage", "x usage", {"name", "type"})),
                     &exporter::CollectorsConfig::Events);
  // With no group argument the collector belongs to every scrape, so y_usage is expected in each
  // case below.
  registry->Register(
      std::make_shared<Counting>(NewMetrics("y_usage", "y usage", {"name", "type"})));
  prom::Registry prometheus;
  ASSERT_FALSE(prometheus.Register(registry));
  struct Case {
    bool events;
    bool limits;
    std::vector<std::string> families;
  } cases[] = {
      {false, false, {"y_usage"}},
      {false, true, {"y_usage"}},
      {true, false, {"x_usage", "y_usage"}},
      {false, false, {"y_usage"}},  // off again
  };
  for (const Case& c : cases) {
    // Starts from the defaults each time, so nothing switched on by the previous case carries
    // over.
    exporter::CollectorsConfig collectors;
    collectors.Events = c.events;
    collectors.Limits = c.limits;
    registry->SetCollectors(collectors);
    prom::Families got;
    ASSERT_FALSE(prometheus.Gather(got));
    std::string text;
    prom::EncodeText(got, text);
    for (const char* family : {"x_usage", "y_usage"}) {
      // Absence is checked as strictly as presence. With events off and limits on, x_usage must be
      // missing and y_usage present, which shows that another group's switch does not turn on the
      // Events collector.
      const bool want = std::find(c.families.begin(), c.families.end(), family) != c.families.end();
      EXPECT_EQ(text.find(std::string("# TYPE ") + family) != std::string::npos, want)
          << family << " events=" << c.events << " limits=" << c.limits;
    }
  }
}

TEST(Registry, ACollectorRegisteredTwiceIsCollectedTwiceAndFailsTheGathering) {
  auto registry = exporter::NewRegistry();
  auto metric = std::make_shared<Counting>(NewMetrics("x_usage", "x usage", {"name", "type"}));
  // The first gathering, with a single registration, has to succeed; that ties the later failure
  // to the second registration alone.
  registry->Register(metric);
  prom::Registry prometheus;
  ASSERT_FALSE(prometheus.Register(registry));
  prom::Families once;
  EXPECT_FALSE(prometheus.Gather(once));

  // Added after the registry was handed to Prometheus, and still seen by the next gathering. The
  // registry does not drop the duplicate; the error only appears when the same series, x_usage
  // with c1 and usage, arrives a second time.
  registry->Register(metric);
  EXPECT_EQ(registry->GetMetrics().size(), 2u);
  prom::Families twice;
  auto err = prometheus.Gather(twice);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("was collected before"));
}

// A registry of the four container collectors over a fixture tree and a
// fake listing, gathered once into the text form.
class SelfReport : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path root = tmp_.path() / "root";
    for (const char* name : {"web", "db"}) {
      // The value 1 for usage_usec is what the default-off test later expects as the "usage"
      // sample of web.
      lxc::testing_util::writeFile(root / name / "cpu.stat",
                                   "usage_usec 1\nuser_usec 1\nsystem_usec 1\n");
      lxc::testing_util::writeFile(root / name / "cgroup.stat",
                                   "nr_descendants 0\nnr_dying_descendants 0\n");
      // An empty io.stat still counts as read: the io collector is expected to report success for
      // both containers.
      lxc::testing_util::writeFile(root / name / "io.stat", "");
    }
    // db has no memory.stat: the memory family fails for it.
    lxc::testing_util::writeFile(root / "web" / "memory.stat", "anon 1\n");
    // Only the path is set here; gather() writes the script, since each test needs a different
    // listing.
    listing_ = tmp_.path() / "lxc-ls";
    root_ = root.string();
  }

  // Writes listingBody into an executable shell script, builds a new registry whose reader uses
  // that script and the fixture tree, then gathers once and returns the text. The body decides
  // both the names listed and the exit status.
  std::string gather(const std::string& listingBody, bool self) {
    lxc::testing_util::writeFile(listing_, "#!/bin/sh\n" + listingBody + "\n");
    std::filesystem::permissions(listing_, std::filesystem::perms::owner_all);
    auto registry = exporter::NewRegistry();
    registry->Register(NewLxcCgroup("lxc_cgroup_info", "lxc cgroup info", {"name", "type"}));
    registry->Register(NewLxcCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"}));
    registry->Register(NewLxcIo("lxc_io_usage", "lxc io usage", {"name", "type"}));
    registry->Register(NewLxcMem("lxc_mem_usage", "lxc mem usage", {"name", "type"}));
    // The lambda captures the fixture, which is fine because the registry is local to this
    // function and ends before the fixture does.
    registry->SetReader([this] { return lxc::Lxc(root_, listing_.string()); });
    exporter::CollectorsConfig collectors;
    collectors.Self = self;
    registry->SetCollectors(collectors);
    registry->SetBuildInfo("9.8.7", "abc123");
    prom::Registry prometheus;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions can only be used in
    // functions returning void.
    EXPECT_FALSE(prometheus.Register(registry));
    prom::Families families;
    EXPECT_FALSE(prometheus.Gather(families));
    std::string text;
    prom::EncodeText(families, text);
    return text;
  }

  lxc::testing_util::TempDir tmp_;
  std::filesystem::path listing_;
  std::string root_;
};

TEST_F(SelfReport, SaysWhichCollectorsReadEveryListedContainer) {
  // Both containers are listed, but db lacks memory.stat. One unreadable container is enough to
  // set memory to 0, while the other collectors and the listing stay at 1.
  const std::string text = gather("echo web db", true);
  for (const char* line : {
           "lxc_scrape_collector_success{collector=\"cgroup\"} 1\n",
           "lxc_scrape_collector_success{collector=\"cpu\"} 1\n",
           "lxc_scrape_collector_success{collector=\"io\"} 1\n",
           "lxc_scrape_collector_success{collector=\"listing\"} 1\n",
           "lxc_scrape_collector_success{collector=\"memory\"} 0\n",
           "lxc_scrape_containers 2\n",
           "corvid_build_info{version=\"9.8.7\",revision=\"abc123\"} 1\n",
       }) {
    EXPECT_THAT(text, ::testing::HasSubstr(line));
  }
  // Durations differ from run to run, so only the shape is matched; the character class also
  // admits exponent forms such as 1.5e-05.
  for (const char* collector : {"cgroup", "cpu", "io", "listing", "memory"}) {
    EXPECT_THAT(text, ::testing::ContainsRegex(
                          std::string("lxc_scrape_collector_duration_seconds\\{collector=\"") +
                          collector + "\"\\} [0-9.e-]+\n"));
  }
}

TEST_F(SelfReport, AFailedListingFailsItAndEveryContainerCollector) {
  // The script prints nothing and exits with a non-zero status. The gathering itself still
  // succeeds, as gather() expects, and the failure shows only in the success values and the count
  // of 0.
  const std::string text = gather("exit 3", true);
  for (const char* collector : {"cgroup", "cpu", "io", "listing", "memory"}) {
    EXPECT_THAT(text,
                ::testing::HasSubstr(std::string("lxc_scrape_collector_success{collector=\"") +
                                     collector + "\"} 0\n"));
  }
  EXPECT_THAT(text, ::testing::HasSubstr("lxc_scrape_containers 0\n"));
}

TEST_F(SelfReport, IsOffByDefault) {
  const std::string text = gather("echo web", false);
  // Proves that container metrics were gathered, so the two absence checks below cannot pass
  // merely on empty text.
  EXPECT_THAT(text, ::testing::HasSubstr("lxc_cpu_usage{name=\"web\",type=\"usage\"} 1\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("lxc_scrape_")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("corvid_build_info")));
}

TEST(NameList, QuotesOnlyNamesWithControlCharacters) {
  // The third name holds an escape byte and the last the UTF-8 form of control character U+009B,
  // so both are quoted and escaped. The accented letter in the fourth is also two bytes but
  // printable, and stays as it is.
  const std::vector<std::string> names = {"web", "a/b", "\x1b[31mred", "caf\xc3\xa9", "x\xc2\x9b"};
  EXPECT_EQ(fmt::format("{}", NameList{names}),
            "[web a/b \"\\x1b[31mred\" caf\xc3\xa9 \"x\\u009b\"]");
  EXPECT_EQ(fmt::format("{}", NameList{{}}), "[]");
  // A name no container can have shows only its start and its length.
  const std::vector<std::string> overlong = {"web", std::string(1 << 20, 'a'), "db"};
  // 1 << 20 is 1048576, the length printed. The long name is quoted although it holds no control
  // character, and its neighbours print as usual.
  EXPECT_EQ(fmt::format("{}", NameList{overlong}),
            "[web \"" + std::string(lxc::kShownNameLength, 'a') + "\"... (1048576 bytes) db]");
}

// Every field of each record has exactly one row, its type the one of the
// record's key list: a field that is parsed but has no row fails here.
TEST(Rows, EveryParsedFieldHasOneRow) {
  EXPECT_TRUE(EveryFieldOnce(kCpuRows));
  EXPECT_TRUE(EveryFieldOnce(kIoRows));
  EXPECT_TRUE(EveryFieldOnce(kCgroupRows));
  EXPECT_TRUE(EveryFieldOnce(kMemoryRows));
  // The sizes are pinned as well: adding a field together with its row keeps EveryFieldOnce true,
  // but needs the count here updated.
  EXPECT_EQ(kCpuRows.size(), 9u);
  EXPECT_EQ(kIoRows.size(), 6u);
  EXPECT_EQ(kCgroupRows.size(), 2u);
  EXPECT_EQ(kMemoryRows.size(), 53u);
}

// The check itself: a record with a field that no row takes, a field taken
// twice, and two rows of one type are all caught.
TEST(Rows, EveryFieldOnceCatchesAMissingOrDoubledRow) {
  struct Stat {
    double a = 0, b = 0, c = 0;
  };
  using R = Row<Stat>;
  EXPECT_TRUE(EveryFieldOnce(std::array{R{"a", &Stat::a}, R{"b", &Stat::b}, R{"c", &Stat::c}}));
  // Field c has no row.
  EXPECT_FALSE(EveryFieldOnce(std::array{R{"a", &Stat::a}, R{"b", &Stat::b}}));
  // Three rows for three fields, yet b is taken twice and c never, so comparing counts alone would
  // miss it.
  EXPECT_FALSE(EveryFieldOnce(std::array{R{"a", &Stat::a}, R{"b", &Stat::b}, R{"c", &Stat::b}}));
  // Each field is taken once, but two rows share the type "b".
  EXPECT_FALSE(EveryFieldOnce(std::array{R{"a", &Stat::a}, R{"b", &Stat::b}, R{"b", &Stat::c}}));
}

TEST(ByType, SortsRowsByTypeAndKeepsTheirFields) {
  struct Stat {
    double a, b, c;
  };
  // Being constexpr, the sort has to run at compile time.
  constexpr auto rows = ByType(std::array<Row<Stat>, 3>{{
      {"user", &Stat::a},
      {"nr_periods", &Stat::b},
      {"system", &Stat::c},
  }});
  // Distinct values show which field each row still points to after sorting: "user" must read a,
  // giving 1, although it moves from first place to last.
  const Stat stat{1, 2, 3};
  std::vector<std::pair<std::string_view, double>> got;
  for (const auto& row : rows) got.emplace_back(row.type, stat.*(row.field));
  EXPECT_EQ(got, (std::vector<std::pair<std::string_view, double>>{
                     {"nr_periods", 2}, {"system", 3}, {"user", 1}}));
}

}  // namespace
}  // namespace corvid::metrics
