// Gathering and encoding a scrape of 1000 containers with 70 samples each.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pkg/prom/http/compress.h"
#include "pkg/prom/piece_writer.h"
#include "pkg/prom/proto_format.h"
#include "pkg/prom/registry.h"
#include "pkg/prom/text_format.h"

namespace corvid::prom {
namespace {

constexpr int kContainers = 1000;

// `types` is how many entries, from the front of a collector's types_, the family uses. Both
// collectors index without a check, so it must not exceed the 53 entries they make.
struct FamilyShape {
  const char* name;
  int types;
};
// Samples per container of each container family: 2 + 9 + 6 + 53 = 70.
constexpr FamilyShape kShapes[] = {
    {"lxc_cgroup_info", 2}, {"lxc_cpu_usage", 9}, {"lxc_io_usage", 6}, {"lxc_mem_usage", 53}};

// The descriptions of the container families, labelled by name and type.
std::vector<std::unique_ptr<Desc>> familyDescs() {
  // The order of the labels, name then type, is the order in which both collectors pass the
  // values. The help text is the name with spaces: "lxc_cpu_usage" gives "lxc cpu usage".
  std::vector<std::unique_ptr<Desc>> descs;
  for (const auto& shape : kShapes) {
    std::string help = shape.name;
    for (char& c : help) c = c == '_' ? ' ' : c;
    descs.push_back(
        std::make_unique<Desc>(shape.name, help, std::vector<std::string>{"name", "type"}));
  }
  return descs;
}

// Emits its samples one call at a time and in descending order, which makes it the costly input
// for gathering; RowsCollector is its counterpart in sorted order.
class ScrapeCollector : public Collector {
 public:
  ScrapeCollector() : status_("exporter_status", "exporter status", {}), descs_(familyDescs()) {
    // Listed in an order that the gathering has to sort.
    for (int i = kContainers - 1; i >= 0; --i) names_.push_back("container-" + std::to_string(i));
    // Counting down puts stat_52 first, so a family with two types gets stat_52 and stat_51. The
    // numbers are not padded, so as text "stat_9" comes after "stat_52".
    for (int t = 52; t >= 0; --t) types_.push_back("stat_" + std::to_string(t));
  }

  void Collect(Sink& sink) override {
    for (size_t f = 0; f < descs_.size(); ++f) {
      for (const auto& name : names_) {
        for (int t = 0; t < kShapes[f].types; ++t) {
          sink.Gauge(*descs_[f], {name, types_[t]}, 123456789.0 + t);
        }
      }
    }
    // The one sample without labels: it brings the total to 1000 * 70 + 1 = 70001, hence the + 1
    // in the item counts of the benchmarks that gather from this collector.
    sink.Gauge(status_, {}, 1);
  }

 private:
  Desc status_;
  std::vector<std::unique_ptr<Desc>> descs_;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
};

// As the container collectors emit: names in order, and each container's
// rows in one call, types in order.
class RowsCollector : public Collector {
 public:
  // Padding with zeros makes text order equal to number order: container-0002 comes before
  // container-0010, whereas unpadded "container-10" would come before "container-2". The same
  // holds for the types.
  RowsCollector() : descs_(familyDescs()) {
    for (int i = 0; i < kContainers; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "container-%04d", i);
      names_.emplace_back(name);
    }
    for (int t = 0; t < 53; ++t) {
      char type[16];
      std::snprintf(type, sizeof type, "stat_%02d", t);
      types_.emplace_back(type);
    }
  }

  // Makes one call per family and container, 4000 in all. `shared` holds the label value common to
  // the call, the name, and `rows` the one that differs, the type. For lxc_cpu_usage a call
  // carries 9 types and the first 9 values; the two spans are cut to the same length.
  void Collect(Sink& sink) override {
    std::vector<std::string_view> types(types_.begin(), types_.end());
    std::vector<double> values(types.size(), 123456789.0);
    for (size_t f = 0; f < descs_.size(); ++f) {
      const std::span<const std::string_view> rows(types.data(), kShapes[f].types);
      for (const auto& name : names_) {
        const std::string_view shared[] = {name};
        sink.AddRows(*descs_[f], MetricType::Gauge, shared, rows,
                     std::span<const double>(values.data(), rows.size()));
      }
    }
  }

 private:
  std::vector<std::unique_ptr<Desc>> descs_;
  std::vector<std::string> names_;
  std::vector<std::string> types_;
};

// Families is made and destroyed within the iteration, so its allocation and release are timed
// along with the gathering.
void BM_GatherRows(benchmark::State& state) {
  Registry reg;
  (void)reg.Register(std::make_shared<RowsCollector>());
  for (auto _ : state) {
    Families fams;
    if (reg.Gather(fams)) state.SkipWithError("gathering failed");
    benchmark::DoNotOptimize(fams.SampleCount());
  }
  // No + 1 here: RowsCollector emits no status sample.
  state.SetItemsProcessed(state.iterations() * kContainers * 70);
}
BENCHMARK(BM_GatherRows)->Unit(benchmark::kMillisecond);

// Built on first use and shared by the benchmarks that need the unsorted input, so the collector's
// names are made once. It is never deleted and stays valid until the process ends.
Registry& scrapeRegistry() {
  static Registry* reg = [] {
    auto* r = new Registry;
    (void)r->Register(std::make_shared<ScrapeCollector>());
    return r;
  }();
  return *reg;
}

// The same gathering as BM_GatherRows but from single, unsorted samples, so the two times show
// what order and row calls save.
void BM_Gather(benchmark::State& state) {
  for (auto _ : state) {
    Families fams;
    if (scrapeRegistry().Gather(fams)) state.SkipWithError("gathering failed");
    benchmark::DoNotOptimize(fams.SampleCount());
  }
  state.SetItemsProcessed(state.iterations() * (kContainers * 70 + 1));
}
BENCHMARK(BM_Gather)->Unit(benchmark::kMillisecond);

// Times a whole scrape without compression. The string starts empty in each iteration, so its
// growth is included, unlike in encodePieces.
void BM_GatherEncodeText(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    Families fams;
    if (scrapeRegistry().Gather(fams)) state.SkipWithError("gathering failed");
    std::string out;
    EncodeText(fams, out);
    // Overwritten, not summed: the counter reports the size of one body.
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * (kContainers * 70 + 1));
}
BENCHMARK(BM_GatherEncodeText)->Unit(benchmark::kMillisecond);

void BM_EncodeText(benchmark::State& state) {
  Families fams;
  // Gathered once, outside the loop, so that only encoding is timed.
  if (scrapeRegistry().Gather(fams)) state.SkipWithError("gathering failed");
  for (auto _ : state) {
    std::string out;
    EncodeText(fams, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeText)->Unit(benchmark::kMillisecond);

// As a scrape encodes: into a bounded buffer handed on in 64 KiB pieces, so
// that what is measured is the encoding and not the growth of one string.
void encodePieces(benchmark::State& state, const Registry& reg) {
  Families fams;
  if (reg.Gather(fams)) state.SkipWithError("gathering failed");
  // Summed over all iterations, since one writer serves the whole loop; that is why the total is
  // passed on below without multiplying by the iterations.
  size_t bytes = 0;
  PieceWriter out(64 * 1024, [&bytes](std::string_view piece) {
    bytes += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return true;
  });
  for (auto _ : state) EncodeText(fams, out);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Encodes samples that were emitted unsorted; BM_EncodeRowsPieces differs from it only in the
// registry.
void BM_EncodeTextPieces(benchmark::State& state) { encodePieces(state, scrapeRegistry()); }
BENCHMARK(BM_EncodeTextPieces)->Unit(benchmark::kMillisecond);

// The same from rows gathered as the container collectors emit them, which
// leaves each sample's label values next to those of the sample before.
void BM_EncodeRowsPieces(benchmark::State& state) {
  Registry reg;
  (void)reg.Register(std::make_shared<RowsCollector>());
  encodePieces(state, reg);
}
BENCHMARK(BM_EncodeRowsPieces)->Unit(benchmark::kMillisecond);

void BM_EncodeDelimited(benchmark::State& state) {
  Families fams;
  if (scrapeRegistry().Gather(fams)) state.SkipWithError("gathering failed");
  for (auto _ : state) {
    std::string out;
    EncodeDelimited(fams, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EncodeDelimited)->Unit(benchmark::kMillisecond);

// Compresses the whole of `in` into `out` as one stream.
bool compressWhole(http::Compression c, std::string_view in, std::string& out) {
  // Clearing a string normally keeps its storage, so after the first iteration of BM_Compress the
  // output seldom has to grow.
  out.clear();
  auto compressor = http::NewCompressor(c, [&out](std::string_view piece) {
    out.append(piece);
    return true;
  });
  // Without a compressor the input is copied unchanged, and that counts as success.
  if (!compressor) {
    out.assign(in);
    return true;
  }
  // Both calls return an error that is true on failure. Finish has to follow Write, as it ends the
  // stream, and is skipped when Write failed.
  return !compressor->Write(in) && !compressor->Finish();
}

// The text is gathered and encoded before the loop, so only compression is timed; the benchmark's
// argument selects the format.
void BM_Compress(benchmark::State& state) {
  Families fams;
  if (scrapeRegistry().Gather(fams)) state.SkipWithError("gathering failed");
  std::string text;
  EncodeText(fams, text);
  const auto c = static_cast<http::Compression>(state.range(0));
  std::string out;
  for (auto _ : state) {
    if (!compressWhole(c, text, out)) state.SkipWithError("compression failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Plain size over compressed size, from the last iteration: 1000 bytes reduced to 100 give 10,
  // so higher is better.
  state.counters["ratio"] = static_cast<double>(text.size()) / static_cast<double>(out.size());
}
// Each Arg is a separate run, and its value comes back through state.range(0) to be cast to the
// enum again.
BENCHMARK(BM_Compress)
    ->Arg(static_cast<int>(http::Compression::Gzip))
    ->Arg(static_cast<int>(http::Compression::Zstd))
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvid::prom
