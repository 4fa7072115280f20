// Parsing the statistics files of 1000 containers, as a 6.x kernel writes
// them: what each scrape pays per file beside the kernel's read.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/scrape/stat_files.h"
#include "internal/lxc/cgroup.h"
#include "internal/lxc/cpu.h"
#include "internal/lxc/io.h"
#include "internal/lxc/memory.h"

namespace {

using namespace corvid::bench;

constexpr int kFiles = 1000;

template <typename Stat, typename Parse>
void parseAll(benchmark::State& state, std::string (*make)(Numbers&), Parse parse) {
  Numbers r(7);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(make(r));
  for (auto _ : state) {
    for (const std::string& f : files) {
      Stat stat;
      if (parse(f, stat)) state.SkipWithError("a file did not parse");
      benchmark::DoNotOptimize(stat);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_ParseMemoryStat(benchmark::State& state) {
  parseAll<corvid::lxc::MemoryStat>(state, memoryStat, corvid::lxc::parseMemoryStat);
}
BENCHMARK(BM_ParseMemoryStat)->Unit(benchmark::kMillisecond);

void BM_ParseCPUStat(benchmark::State& state) {
  parseAll<corvid::lxc::CPUStat>(state, cpuStat, corvid::lxc::parseCPUStat);
}
BENCHMARK(BM_ParseCPUStat)->Unit(benchmark::kMillisecond);

void BM_ParseIoStat(benchmark::State& state) {
  parseAll<corvid::lxc::IoStat>(state, ioStat, corvid::lxc::parseIoStat);
}
BENCHMARK(BM_ParseIoStat)->Unit(benchmark::kMillisecond);

void BM_ParseCgroupStat(benchmark::State& state) {
  parseAll<corvid::lxc::CgroupStat>(state, cgroupStat, corvid::lxc::parseCgroupStat);
}
BENCHMARK(BM_ParseCgroupStat)->Unit(benchmark::kMillisecond);

}  // namespace
