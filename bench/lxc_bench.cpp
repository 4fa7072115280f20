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

// Files parsed per iteration; the item count at the end of parseAll uses it too, so the reported
// rate is in files.
constexpr int kFiles = 1000;

// One benchmark body for the four formats: `make` writes a file's text and `parse` reads it into a
// Stat. The texts are all made before the timed loop, so an iteration costs 1000 parses and no
// generation.
template <typename Stat>
void parseAll(benchmark::State& state, std::string (*make)(Numbers&),
              corvid::utils::Error (*parse)(std::string_view, Stat&)) {
  // One Numbers is carried through the files, in order, instead of a new one for each.
  Numbers r(7);
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(make(r));
  for (auto _ : state) {
    for (const std::string& f : files) {
      // A new Stat for each file, so nothing read from one file carries over into the next; making
      // and destroying it is part of the measured time.
      Stat stat;
      if (parse(f, stat)) state.SkipWithError("a file did not parse");
      // Nothing else reads the result, so without this the compiler could drop the parsing.
      benchmark::DoNotOptimize(stat);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

using corvid::lxc::CgroupStat;
using corvid::lxc::CPUStat;
using corvid::lxc::IoStat;
using corvid::lxc::MemoryStat;

// Registered by hand because parseAll takes a generator and a parser besides the state. The
// constant exists so that its initializer runs, before main starts the benchmarks.
const bool kRegistered = [] {
  benchmark::RegisterBenchmark("BM_ParseMemoryStat", parseAll<MemoryStat>, memoryStat,
                               corvid::lxc::parseMemoryStat)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ParseCPUStat", parseAll<CPUStat>, cpuStat,
                               corvid::lxc::parseCPUStat)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ParseIoStat", parseAll<IoStat>, ioStat, corvid::lxc::parseIoStat)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ParseCgroupStat", parseAll<CgroupStat>, cgroupStat,
                               corvid::lxc::parseCgroupStat)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
