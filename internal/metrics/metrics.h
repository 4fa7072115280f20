#pragma once

// What every collector shares: its family description, sample emission, and
// the collection rule of the four container collectors.

#include <algorithm>
#include <array>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/lxc/lxc.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/collector.h"
#include "pkg/prom/desc.h"
#include "pkg/utils/text.h"

namespace corvid::metrics {

// A collector's family description; immutable and shared by all scrapes.
class baseMetrics {
 public:
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
      : desc_(std::move(name), std::move(help), std::move(labels)) {}

  // Emits one constant gauge sample with the label values in label order.
  void collect(prom::Sink& sink, std::initializer_list<std::string_view> labelValues,
               double value) const {
    sink.Gauge(desc_, labelValues, value);
  }
  // The same with the sample typed `type` (a counter, for running totals).
  void collect(prom::Sink& sink, prom::MetricType type,
               std::initializer_list<std::string_view> labelValues, double value) const {
    sink.Add(desc_, type, {labelValues.begin(), labelValues.size()}, value);
  }
  // Emits one constant gauge sample per row i, with the label values `first`
  // and rowValues[i] and the value values[i].
  void collectRows(prom::Sink& sink, std::string_view first,
                   std::span<const std::string_view> rowValues,
                   std::span<const double> values) const {
    sink.AddRows(desc_, prom::MetricType::Gauge, {&first, 1}, rowValues, values);
  }

 private:
  prom::Desc desc_;
};

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels);

// A container name list as log lines show it: "[web db]". A name with a
// control character is shown quoted, so that it cannot reach the log raw.
struct NameList {
  const std::vector<std::string>& names;
};

// One sample of a container family: its `type` label and the record field.
template <typename Stat>
struct Row {
  std::string_view type;
  double Stat::*field;
};

// `rows` sorted by their `type` label, the order in which a family lists a
// container's samples; the tables are sorted once, when compiled.
template <typename Stat, std::size_t N>
constexpr std::array<Row<Stat>, N> ByType(std::array<Row<Stat>, N> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const Row<Stat>& a, const Row<Stat>& b) { return a.type < b.type; });
  return rows;
}

// Bounds the warnings about single containers that one collection logs, so a
// listing of many unknown names cannot flood the log: the first
// kMaxContainerWarnings are logged, the rest only counted, and Finish logs
// how many were left out. Its lines name `caller`.
class ContainerWarnings {
 public:
  static constexpr std::size_t kMaxContainerWarnings = 100;

  ContainerWarnings(std::string_view statName, const std::source_location& caller)
      : statName_(statName), caller_(caller) {}
  // True while one more warning may be logged; counts the ones that may not.
  bool Allow();
  // Logs one warning with the number of warnings left out, if any.
  void Finish();

 private:
  std::string_view statName_;
  std::source_location caller_;
  std::size_t logged_ = 0;
  std::size_t unlogged_ = 0;
};

// What every container family's collection starts with: the gathering's
// listing (run by the first family that asks, bounded by the sink's
// deadline), logged as the family's own, and the listed names that cannot be
// a cgroup directory, each a warning within `warnings`. Null when no name was
// listed; `ok` turns false when the listing failed.
const lxc::CheckedNames* listContainers(prom::Sink& sink, lxc::Lxc& reader,
                                        std::string_view statName, ContainerWarnings& warnings,
                                        const std::source_location& caller, bool& ok);

// The container collection rule: take the gathering's listing of the running
// containers (run by the first collector that asks, bounded by the sink's
// deadline), read each one's statistics and emit one sample per row. A failed
// listing is logged by each family with its cause and yields nothing; a
// listed name that cannot be a
// cgroup directory, and a container whose statistics cannot be read, are
// logged (within the bound of ContainerWarnings) and left out of this family.
// The log lines name the collector's own call, so that the four families'
// lines of one scrape can be told apart. The reader gives the names sorted and
// each once, and rows come sorted by type (ByType), so the samples leave in
// the order the family lists them and gathering has nothing to sort. False
// when the listing failed or a safe name's statistics could not be read.
// From this many listed containers on, a family's files are read on two
// threads: the reads are mostly the kernel's work, which the second core
// does beside the first.
inline constexpr std::size_t kSplitReadsFrom = 64;

// One container's record as read on the second thread, emitted later.
template <typename Stat>
struct ReadStat {
  Stat stat{};
  utils::Error err;
};

// Reads the records of `names` into `out` on a thread of its own, with a
// scratch of its own; what a read throws is kept for the caller. The reader's
// directories are already open (Lxc::OpenDirectories). Join before use.
template <typename Stat>
std::jthread readOnThread(lxc::Lxc& reader, std::span<const lxc::ContainerName> names,
                          std::vector<ReadStat<Stat>>& out, std::exception_ptr& thrown) {
  out.resize(names.size());
  return std::jthread([&reader, names, &out, &thrown] {
    try {
      lxc::Lxc::Scratch scratch;
      for (std::size_t i = 0; i < names.size(); ++i) {
        out[i].err = reader.GetStat(names[i], out[i].stat, scratch);
      }
    } catch (...) {
      thrown = std::current_exception();
    }
  });
}

// The container collection rule: take the gathering's listing of the running
// containers (run by the first collector that asks, bounded by the sink's
// deadline), read each one's statistics and emit one sample per row. A failed
// listing is logged by each family with its cause and yields nothing; a
// listed name that cannot be a
// cgroup directory, and a container whose statistics cannot be read, are
// logged (within the bound of ContainerWarnings) and left out of this family.
// The log lines name the collector's own call, so that the four families'
// lines of one scrape can be told apart. The reader gives the names sorted and
// each once, and rows come sorted by type (ByType), so the samples leave in
// the order the family lists them and gathering has nothing to sort. Many
// containers are read on two threads (kSplitReadsFrom): the second half on
// another thread while this one reads and emits the first, then emits the
// second; the log and the samples are the same as with one. False when the
// listing failed or a safe name's statistics could not be read.
template <typename Stat, std::size_t N>
bool collectContainers(prom::Sink& sink, lxc::Lxc& reader, const baseMetrics& base,
                       std::string_view statName, const std::array<Row<Stat>, N>& rows,
                       const std::source_location& caller = std::source_location::current()) {
  using logger::Level;
  using logger::detail::Log;
  bool ok = true;
  ContainerWarnings warnings(statName, caller);
  const lxc::CheckedNames* listed = listContainers(sink, reader, statName, warnings, caller, ok);
  if (listed == nullptr) return ok;
  const std::span<const lxc::ContainerName> names = listed->safe;
  std::array<std::string_view, N> types;
  for (std::size_t i = 0; i < N; ++i) types[i] = rows[i].type;
  std::array<double, N> values;
  // Logs and emits one container's record.
  auto emit = [&](lxc::ContainerName name, const Stat& stat, const utils::Error& err) {
    if (err) {
      ok = false;
      if (warnings.Allow()) {
        Log(Level::Warning, caller, "Get container {} {} stat failed: {}", name.view(), statName,
            err);
      }
      return;
    }
    Log(Level::Debug, caller, "Get container {} {} stat: {}", name.view(), statName, stat);
    for (std::size_t i = 0; i < N; ++i) values[i] = stat.*(rows[i].field);
    base.collectRows(sink, name.view(), types, values);
  };

  std::size_t split = names.size();
  std::vector<ReadStat<Stat>> later;
  std::exception_ptr thrown;
  std::jthread second;
  if (names.size() >= kSplitReadsFrom) {
    reader.OpenDirectories();
    try {
      second = readOnThread(reader, names.subspan(names.size() / 2), later, thrown);
      split = names.size() / 2;
    } catch (const std::system_error&) {
      // No thread to be had: this one reads them all.
    }
  }
  Stat stat{};
  for (lxc::ContainerName name : names.first(split)) {
    const utils::Error err = reader.GetStat(name, stat);
    emit(name, stat, err);
  }
  if (second.joinable()) second.join();
  if (thrown) std::rethrow_exception(thrown);
  for (std::size_t i = split; i < names.size(); ++i) {
    emit(names[i], later[i - split].stat, later[i - split].err);
  }
  warnings.Finish();
  return ok;
}

// The files of one container as the collectors of the optional groups read
// them, and the log lines that tell how each read went: a file the kernel
// does not provide (no pressure files with PSI off, no swap files without
// swap accounting, no memory.peak before Linux 5.19, a controller not
// enabled for the container) is logged at level debug and is no warning; a
// file that cannot be read or parsed is a warning within the bound of
// `warnings`, naming the file and the reason. A container whose cgroup
// directory has gone is one warning, and its further reads fail silently.
class ContainerFiles {
 public:
  ContainerFiles(lxc::Lxc& reader, std::string_view group, ContainerWarnings& warnings,
                 const std::source_location& caller)
      : reader_(reader), group_(group), warnings_(warnings), caller_(caller) {}

  // Starts on the files of container `name`.
  void Start(lxc::ContainerName name) {
    name_ = name;
    gone_ = false;
  }
  // Views the whole file `file` of the container in `content`, valid until
  // the next Read; false, logged as above, when there is nothing to parse.
  bool Read(std::string_view file, std::string_view& content);
  // Logs that `file` of the container could not be parsed, for `err`.
  void Broken(std::string_view file, const utils::Error& err);
  // True once the container's cgroup directory was not found.
  bool Gone() const { return gone_; }
  // True once a file of any container was broken or a directory gone.
  bool Failed() const { return failed_; }
  // The container's name; only after Start.
  std::string_view Name() const { return name_ ? name_->view() : std::string_view(); }

 private:
  lxc::Lxc& reader_;
  std::string_view group_;
  ContainerWarnings& warnings_;
  std::source_location caller_;
  std::optional<lxc::ContainerName> name_;
  bool gone_ = false;
  bool failed_ = false;
};

// The samples of families labelled `name` alone, kept container by container
// and emitted family by family. A collector that reads several files per
// container would otherwise interleave its families sample by sample, and
// gathering would have to take them apart and merge them again. The names
// view the listing, which outlives the collection.
class FamilySamples {
 public:
  explicit FamilySamples(std::size_t families) : samples_(families) {}

  // Keeps the sample of family `family` for container `name`.
  void Add(std::size_t family, std::string_view name, double value) {
    samples_[family].push_back({name, value});
  }
  // Emits the samples of family `family` as `base` typed `type`, in the
  // order they were kept.
  void Emit(prom::Sink& sink, std::size_t family, const baseMetrics& base,
            prom::MetricType type) const {
    for (const auto& [name, value] : samples_[family]) base.collect(sink, type, {name}, value);
  }

 private:
  std::vector<std::vector<std::pair<std::string_view, double>>> samples_;
};

// The collection rule of the optional groups, that of collectContainers
// except for what is read: `group` names the group in the log lines, and
// `collectOne(sink, files)` is called once per container, in name order,
// after files.Start, to read the container's files with files.Read, emit one
// sample per family whose file gave a value, and give the number of samples.
// A family's samples thus leave in name order. Logs one debug line per
// container with that number. False when the listing failed, or a file was
// broken or a container's directory gone.
template <typename CollectOne>
bool collectContainerFiles(prom::Sink& sink, lxc::Lxc& reader, std::string_view group,
                           CollectOne&& collectOne,
                           const std::source_location& caller = std::source_location::current()) {
  using logger::Level;
  using logger::detail::Log;
  bool ok = true;
  ContainerWarnings warnings(group, caller);
  const lxc::CheckedNames* listed = listContainers(sink, reader, group, warnings, caller, ok);
  if (listed == nullptr) return ok;
  const lxc::CheckedNames& checked = *listed;
  ContainerFiles files(reader, group, warnings, caller);
  for (lxc::ContainerName name : checked.safe) {
    files.Start(name);
    const std::size_t samples = collectOne(sink, files);
    if (files.Gone()) continue;
    Log(Level::Debug, caller, "Get container {} {}: {} samples", name.view(), group, samples);
  }
  warnings.Finish();
  return ok && !files.Failed();
}

}  // namespace corvid::metrics

template <>
struct fmt::formatter<corvid::metrics::NameList> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const corvid::metrics::NameList& list, Context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (std::size_t i = 0; i < list.names.size(); ++i) {
      if (i > 0) *out++ = ' ';
      const std::string& name = list.names[i];
      if (name.size() > corvid::lxc::kMaxContainerNameLength) {
        // No container's name, and it would make the line as long.
        const std::string shown = corvid::lxc::ShownName(name);
        out = std::copy(shown.begin(), shown.end(), out);
        continue;
      }
      if (corvid::utils::HasControlCharacter(name)) {
        const std::string quoted = corvid::utils::Quote(name);
        out = std::copy(quoted.begin(), quoted.end(), out);
        continue;
      }
      out = std::copy(name.begin(), name.end(), out);
    }
    *out++ = ']';
    return out;
  }
};
