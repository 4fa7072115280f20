/*
 * Checks which collectors the default registry holds and in what order, that the optional ones
 * stay silent while switched off, and that one collector registered twice makes a gathering fail.
 * Two further tests cover how a list of names is printed and how a table of rows is sorted. The
 * default registry and the switches set by EnableCollectors are shared by the whole process, so a
 * setting made in one test outlasts it.
 */
#include "internal/exporter/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/metrics/lxc_cgroup.h"
#include "internal/metrics/lxc_cpu.h"
#include "internal/metrics/lxc_events.h"
#include "internal/metrics/lxc_io.h"
#include "internal/metrics/lxc_limits.h"
#include "internal/metrics/lxc_memory.h"
#include "internal/metrics/lxc_pressure.h"
#include "internal/metrics/metrics.h"
#include "internal/metrics/status.h"
#include "pkg/prom/registry.h"

namespace corvid::metrics {
namespace {

// The collectors register themselves from their own source files; the
// linker must keep every one, in the order cgroup, CPU, I/O, memory, status,
// then the optional groups limits, events, pressure.
TEST(Registration, EveryCollectorInOrder) {
  const auto collectors = exporter::DefaultRegistry()->GetMetrics();
  // Must stop the test on a mismatch, since the lines below index up to 7.
  ASSERT_EQ(collectors.size(), 8u);
  EXPECT_NE(dynamic_cast<LxcCgroup*>(collectors[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcCpu*>(collectors[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcIo*>(collectors[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcMem*>(collectors[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<Status*>(collectors[4].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcLimits*>(collectors[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcEvents*>(collectors[6].get()), nullptr);
  EXPECT_NE(dynamic_cast<LxcPressure*>(collectors[7].get()), nullptr);
}

TEST(Registration, OptionalGroupsCollectNothingUntilSwitchedOn) {
  // All off, as before the server's set-up: the groups neither list
  // containers nor emit anything.
  exporter::EnableCollectors({});
  for (const auto& metric : exporter::DefaultRegistry()->GetMetrics()) {
    // All three casts giving null means the collector is in no optional group.
    if (dynamic_cast<LxcLimits*>(metric.get()) == nullptr &&
        dynamic_cast<LxcEvents*>(metric.get()) == nullptr &&
        dynamic_cast<LxcPressure*>(metric.get()) == nullptr) {
      continue;
    }
    // A registry of its own for each group, so that any output found can only come from that
    // group.
    auto registry = exporter::NewRegistry();
    registry->Register(metric);
    prom::Registry prometheus;
    ASSERT_FALSE(prometheus.Register(registry));
    prom::Families got;
    ASSERT_FALSE(prometheus.Gather(got));
    EXPECT_TRUE(got.Empty());
  }
}

// Emits the same single sample, value 42 with the labels name="c1" and type="usage", at each
// Collect, so collecting it twice yields a duplicate series.
class Counting : public exporter::Metric {
 public:
  explicit Counting(baseMetrics base) : base_(std::move(base)) {}
  void Collect(prom::Sink& sink) override { base_.collect(sink, {"c1", "usage"}, 42); }

 private:
  baseMetrics base_;
};

TEST(Registry, ACollectorRegisteredTwiceIsCollectedTwiceAndFailsTheGathering) {
  auto registry = exporter::NewRegistry();
  auto metric = std::make_shared<Counting>(NewMetrics("x_usage", "x usage", {"name", "type"}));
  registry->Register(metric);
  prom::Registry prometheus;
  ASSERT_FALSE(prometheus.Register(registry));
  prom::Families once;
  EXPECT_FALSE(prometheus.Gather(once));

  // The exporter registry is already registered with prometheus; the next gathering must still
  // pick up this late addition. Nothing drops the repeated pointer, hence a size of 2.
  registry->Register(metric);
  EXPECT_EQ(registry->GetMetrics().size(), 2u);
  prom::Families twice;
  auto err = prometheus.Gather(twice);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("was collected before"));
}

TEST(NameList, QuotesOnlyNamesWithControlCharacters) {
  // "\x1b" is the escape character and "\xc2\x9b" is U+009B in UTF-8, both control characters, so
  // these names are quoted and escaped. "\xc3\xa9" is a printable letter beyond ASCII and stays as
  // it is, like the slash.
  const std::vector<std::string> names = {"web", "a/b", "\x1b[31mred", "caf\xc3\xa9", "x\xc2\x9b"};
  EXPECT_EQ(fmt::format("{}", NameList{names}),
            "[web a/b \"\\x1b[31mred\" caf\xc3\xa9 \"x\\u009b\"]");
  EXPECT_EQ(fmt::format("{}", NameList{{}}), "[]");
}

TEST(ByType, SortsRowsByTypeAndKeepsTheirFields) {
  struct Stat {
    double a, b, c;
  };
  // Being constexpr, the table is sorted at compile time.
  constexpr auto rows = ByType(std::array<Row<Stat>, 3>{{
      {"user", &Stat::a},
      {"nr_periods", &Stat::b},
      {"system", &Stat::c},
  }});
  const Stat stat{1, 2, 3};
  std::vector<std::pair<std::string_view, double>> got;
  // Reads through the member pointer that moved with its type: nr_periods must still give b, which
  // is 2. Sorting the names alone would give 1.
  for (const auto& row : rows) got.emplace_back(row.type, stat.*(row.field));
  EXPECT_EQ(got, (std::vector<std::pair<std::string_view, double>>{
                     {"nr_periods", 2}, {"system", 3}, {"user", 1}}));
}

}  // namespace
}  // namespace corvid::metrics
