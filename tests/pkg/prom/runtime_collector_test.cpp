/*
 * Checks the runtime and process collectors through a Registry, reading back what one gathering
 * yields by family name. Each snapshot is taken from a registry of its own, so figures from
 * before, during and after a change can be compared with one another. The thread and heap tests
 * depend on the rest of the test process staying quiet between snapshots: another thread starting
 * or a large block being freed would shift the figures they compare. Register gives an error that
 * tests true on refusal, so EXPECT_FALSE around it means the collector was accepted.
 */
#include "pkg/prom/runtime_collector.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/prom/process_collector.h"
#include "pkg/prom/registry.h"
#include "tests/pkg/prom/gather.h"

namespace corvid::prom {
namespace {

using test::GatherAll;
using test::SingleValue;

std::map<std::string, test::Gathered> gatherRuntime() {
  Registry reg;
  EXPECT_FALSE(reg.Register(NewRuntimeCollector()));
  return GatherAll(reg);
}

TEST(RuntimeCollectorTest, GathersItsFamiliesAsGauges) {
  const auto families = gatherRuntime();
  std::set<std::string> names;
  for (const auto& [name, g] : families) {
    names.insert(name);
    EXPECT_EQ(g.type, MetricType::Gauge) << name;
    EXPECT_FALSE(g.help.empty()) << name;
  }
  // Comparing whole sets catches a missing family and an unexpected one alike. A new runtime
  // family has to be added here and to the table in AppearTogetherOrNotAtAll.
  EXPECT_EQ(names, (std::set<std::string>{"runtime_build_info", "runtime_heap_inuse_bytes",
                                          "runtime_heap_mapped_bytes", "runtime_threads"}));
}

TEST(RuntimeCollectorTest, AnnouncesWhatItCollects) {
  auto collector = NewRuntimeCollector();
  std::vector<const Desc*> descs;
  collector->Describe(descs);
  std::set<std::string> announced;
  // The raw pointers are read while the local `collector` still keeps its object alive.
  for (const Desc* d : descs) announced.insert(d->Name());

  Registry reg;
  ASSERT_FALSE(reg.Register(collector));
  std::set<std::string> gathered;
  for (const auto& [name, g] : GatherAll(reg)) gathered.insert(name);
  EXPECT_EQ(announced, gathered);
  // This is a second object, so the refusal cannot come from passing one pointer twice.
  EXPECT_TRUE(reg.Register(NewRuntimeCollector()));  // the same names again
}

TEST(RuntimeCollectorTest, BuildInfoNamesVersionCompilerAndStandard) {
  const auto families = gatherRuntime();
  ASSERT_TRUE(families.contains("runtime_build_info"));
  const test::Gathered& info = families.at("runtime_build_info");
  // Both size checks are ASSERTs because the lines after them index into the vectors.
  ASSERT_EQ(info.values.size(), 1u);
  EXPECT_EQ(info.values[0], 1);
  ASSERT_EQ(info.labels[0].size(), 3u);
  const std::string version = CORVID_VERSION;
  EXPECT_EQ(info.labels[0][0], "version=" + (version.empty() ? std::string("1.0.0") : version));
#if defined(__clang__)
  EXPECT_TRUE(info.labels[0][1].starts_with("compiler=clang ")) << info.labels[0][1];
#else
  // Adjacent literals join at compile time, so the whole compiler version is compared here, while
  // the clang branch checks only the prefix.
  EXPECT_EQ(info.labels[0][1], "compiler=gcc " __VERSION__);
#endif
  EXPECT_EQ(info.labels[0][2], "cxx_standard=c++20");
}

TEST(RuntimeCollectorTest, ThreadsCountAThreadWhileItRuns) {
  const double before = SingleValue(gatherRuntime(), "runtime_threads");
  EXPECT_GE(before, 1);
  std::promise<void> release;
  // The worker blocks until `release` is set, so it stays alive through the whole second
  // gathering.
  std::thread worker([done = release.get_future()]() mutable { done.wait(); });
  // A registry with one collector gathers it on the calling thread, so no
  // worker thread of the gathering is counted.
  const double during = SingleValue(gatherRuntime(), "runtime_threads");
  // The promise must be set before the join, or both threads would wait forever. The comparisons
  // come after the join, so a failed check cannot leave a joinable thread behind.
  release.set_value();
  worker.join();
  EXPECT_EQ(during, before + 1);
  EXPECT_EQ(SingleValue(gatherRuntime(), "runtime_threads"), before);
}

TEST(RuntimeCollectorTest, HeapFollowsALargeAllocation) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the C library's heap";
#else
  const auto before = gatherRuntime();
  const double inuse0 = SingleValue(before, "runtime_heap_inuse_bytes");
  EXPECT_GT(inuse0, 0);
  EXPECT_GE(SingleValue(before, "runtime_heap_mapped_bytes"), inuse0);

  constexpr size_t kSize = 16 << 20;
  std::unique_ptr<char[]> block(new char[kSize]);    // untouched: no page is faulted in
  // A compiler may drop a new/delete pair whose memory is never used; handing the pointer to an
  // empty asm statement makes it count as used.
  asm volatile("" : : "r"(block.get()) : "memory");  // keep the allocation
  const auto during = gatherRuntime();
  const double inuse1 = SingleValue(during, "runtime_heap_inuse_bytes");
  EXPECT_GE(inuse1, inuse0 + kSize);
  EXPECT_GE(SingleValue(during, "runtime_heap_mapped_bytes"), inuse1);
  block.reset();
  // Half the block is slack for what the gatherings themselves allocate: after 16777216 bytes are
  // freed, the figure must drop by more than 8388608.
  EXPECT_LT(SingleValue(gatherRuntime(), "runtime_heap_inuse_bytes"), inuse1 - kSize / 2);
#endif
}

// A collector of another family, standing in for the exporter's own.
class StandIn final : public Collector {
 public:
  // The empty braces are the label values and match the empty label list of `desc_`.
  void Collect(Sink& sink) override { sink.Gauge(desc_, {}, 1); }

 private:
  const Desc desc_{"exporter_status", "Exporter status.", {}};
};

// The optional collectors together in one registry: every family of both,
// typed as announced; a registry without them has none of them.
TEST(OptionalCollectorsTest, AppearTogetherOrNotAtAll) {
  Registry with;
  ASSERT_FALSE(with.Register(NewRuntimeCollector()));
  ASSERT_FALSE(with.Register(NewProcessCollector()));
  const auto families = GatherAll(with);
  const std::map<std::string, MetricType> want = {
      {"process_cpu_seconds_total", MetricType::Counter},
      {"process_max_fds", MetricType::Gauge},
      {"process_network_receive_bytes_total", MetricType::Counter},
      {"process_network_transmit_bytes_total", MetricType::Counter},
      {"process_open_fds", MetricType::Gauge},
      {"process_resident_memory_bytes", MetricType::Gauge},
      {"process_start_time_seconds", MetricType::Gauge},
      {"process_virtual_memory_bytes", MetricType::Gauge},
      {"process_virtual_memory_max_bytes", MetricType::Gauge},
      {"runtime_build_info", MetricType::Gauge},
      {"runtime_heap_inuse_bytes", MetricType::Gauge},
      {"runtime_heap_mapped_bytes", MetricType::Gauge},
      {"runtime_threads", MetricType::Gauge},
  };
  std::map<std::string, MetricType> got;
  for (const auto& [name, g] : families) got.emplace(name, g.type);
  // One comparison of maps checks names and types together, and fails on an extra family too.
  EXPECT_EQ(got, want);

  // Only the stand-in's family, nothing of the optional collectors.
  Registry without;
  ASSERT_FALSE(without.Register(std::make_shared<StandIn>()));
  const auto only = GatherAll(without);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only.contains("exporter_status"));
}

}  // namespace
}  // namespace corvid::prom
