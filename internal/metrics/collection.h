#pragma once

// How the container collectors collect: the gathering's listing as each
// family sees it, the bound on warnings about single containers, the split
// of many containers' reads over two threads, and the two collection rules,
// one for the record families and one for the groups' files.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lxc/lxc.h"
#include "internal/metrics/metrics.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/collector.h"
#include "pkg/utils/error.h"
#include "pkg/utils/parallel.h"

namespace corvid::metrics {

// A container name list as log lines show it: "[web db]". A name with a
// control character is shown quoted, so that it cannot reach the log raw.
struct NameList {
  const std::vector<std::string>& names;
};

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

// From this many listed containers on, a family's files are read on two
// threads (lxc::ReadsHere).
inline constexpr std::size_t kSplitReadsFrom = lxc::kSplitReadsFrom;

// How many of `containers` listed names the calling thread reads itself,
// the reader then ready for a second thread to read the rest
// (Lxc::SplitReads).
std::size_t readHere(lxc::Lxc& reader, std::size_t containers);

// The most containers whose files the second thread of a group's collection
// keeps at a time: its reads go by windows of twice as many.
inline constexpr std::size_t kReadAheadMost = 256;

// Logs, within `warnings`, that container `name`'s `statName` statistics
// could not be read for `err`.
void warnStatFailed(ContainerWarnings& warnings, const std::source_location& caller,
                    lxc::ContainerName name, std::string_view statName, const utils::Error& err);

// The container collection rule: take the gathering's listing of the running
// containers (run by the first collector that asks, bounded by the sink's
// deadline), read each one's statistics and emit one sample per row. A failed
// listing is logged by each family with its cause and yields nothing; a
// listed name that cannot be a cgroup directory, and a container whose
// statistics cannot be read, are logged (within the bound of
// ContainerWarnings) and left out of this family. The log lines name the
// collector's own call, so that the four families' lines of one scrape can be
// told apart. The reader gives the names sorted and each once, and rows come
// sorted by type (ByType), so the samples leave in the order the family lists
// them and gathering has nothing to sort. Many containers are read on two
// threads (readHere): this one reads and emits from the first name on while
// a second one reads from the last name back, until they meet or it has read
// half of them; then this one emits what the second read. The log and the
// samples are the same as with one. False when the listing failed or a safe name's
// statistics could not be read.
//
// collectContainersWith reads each record with `read(name, stat, scratch)`
// instead of GetStat, `scratch` being null on the calling thread (the
// reader's own) and the second thread's own otherwise; `read` may run on
// both threads at once. `onRecord(name, stat)` is called on the calling
// thread for each record read, in name order, before its samples leave.
template <typename Stat, std::size_t N, typename Read, typename OnRecord>
bool collectContainersWith(prom::Sink& sink, lxc::Lxc& reader, const baseMetrics& base,
                           std::string_view statName, const std::array<Row<Stat>, N>& rows,
                           Read&& read, OnRecord&& onRecord,
                           const std::source_location& caller = std::source_location::current()) {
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
      warnStatFailed(warnings, caller, name, statName, err);
      return;
    }
    logger::Log(logger::Level::Debug, caller, "Get container {} {} stat: {}", name.view(), statName,
                stat);
    onRecord(name, stat);
    for (std::size_t i = 0; i < N; ++i) values[i] = stat.*(rows[i].field);
    base.collectRows(sink, name.view(), types, values);
  };

  const std::size_t split = readHere(reader, names.size());
  if (split == names.size()) {
    Stat stat{};
    for (lxc::ContainerName name : names) emit(name, stat, read(name, stat, nullptr));
    warnings.Finish();
    return ok;
  }
  // This thread reads and emits from the front; the second one reads from
  // the back, with a scratch of its own, into `later`, until they meet or it
  // has read its half (should this one fall behind, the second takes no more
  // than it may keep). What it read is emitted after.
  struct Later {
    Stat stat{};
    utils::Error err;
  };
  utils::TwoEnds ends(names.size(), names.size() - split);
  std::vector<Later> later(names.size() - ends.BackFrom());
  auto readFront = [&] {
    Stat stat{};
    for (std::size_t i = 0; ends.Front(i);) emit(names[i], stat, read(names[i], stat, nullptr));
  };
  auto readBack = [&] {
    lxc::Lxc::Scratch scratch;
    for (std::size_t i = 0; ends.Back(i);) {
      Later& l = later[i - ends.BackFrom()];
      l.err = read(names[i], l.stat, &scratch);
    }
  };
  const std::function<void()> jobs[] = {readFront, readBack};
  utils::RunAll(jobs);
  for (std::size_t i = ends.Met(); i < names.size(); ++i) {
    const Later& l = later[i - ends.BackFrom()];
    emit(names[i], l.stat, l.err);
  }
  warnings.Finish();
  return ok;
}

// collectContainers reads each record with GetStat; `onRecord` as above.
template <typename Stat, std::size_t N, typename OnRecord>
bool collectContainers(prom::Sink& sink, lxc::Lxc& reader, const baseMetrics& base,
                       std::string_view statName, const std::array<Row<Stat>, N>& rows,
                       OnRecord&& onRecord,
                       const std::source_location& caller = std::source_location::current()) {
  return collectContainersWith(
      sink, reader, base, statName, rows,
      [&reader](lxc::ContainerName name, Stat& stat, lxc::Lxc::Scratch* scratch) {
        return scratch == nullptr ? reader.GetStat(name, stat)
                                  : reader.GetStat(name, stat, *scratch);
      },
      onRecord, caller);
}

template <typename Stat, std::size_t N>
bool collectContainers(prom::Sink& sink, lxc::Lxc& reader, const baseMetrics& base,
                       std::string_view statName, const std::array<Row<Stat>, N>& rows,
                       const std::source_location& caller = std::source_location::current()) {
  return collectContainers(
      sink, reader, base, statName, rows, [](lxc::ContainerName, const Stat&) {}, caller);
}

// The files of some listed containers, read on another thread before the
// collection comes to them: per container, each file of a fixed list, its
// bytes or the read's error, in the order the collection would ask. Once a
// container's directory is found gone, its further files are not read and
// give the same error, as the collection would stop at the first.
class FilesReadAhead {
 public:
  explicit FilesReadAhead(std::span<const std::string_view> files) : files_(files) {}

  // Starts on the containers of `names` at positions from `from` on,
  // forgetting those before; the room they took is kept.
  void Start(std::span<const lxc::ContainerName> names, std::size_t from);
  // Reads every file of the containers that `ends` gives from the back, with
  // `scratch` (Lxc::ReadFile: the directories opened first, see
  // Lxc::SplitReads).
  void Read(lxc::Lxc& reader, utils::TwoEnds& ends, lxc::Lxc::Scratch& scratch);
  // The outcome of file `file` of the container at `position` of the names,
  // one that was read: true and `content` (viewing this store) or `err` set;
  // false when `file` is not among the files read ahead.
  bool Find(std::size_t position, std::string_view file, std::string_view& content,
            utils::Error& err) const;

 private:
  static constexpr std::uint32_t kNoError = UINT32_MAX;
  struct Outcome {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t error = kNoError;  // index into errors_
  };

  std::span<const std::string_view> files_;
  std::span<const lxc::ContainerName> names_;
  std::size_t from_ = 0;
  std::string bytes_;              // every file's bytes, one after another
  std::vector<Outcome> outcomes_;  // files_.size() per container from from_ on
  std::vector<utils::Error> errors_;
};

// The files of one container as the collectors of the optional groups read
// them, and the log lines that tell how each read went: a file the kernel
// does not provide (no pressure files with PSI off, no swap files without
// swap accounting, no memory.peak before Linux 5.19, a controller not
// enabled for the container) is logged at level debug and is no warning; a
// file that cannot be read or parsed is a warning within the bound of
// `warnings`, naming the file and the reason. A container whose cgroup
// directory has gone is one warning, and its further reads fail silently.
// A file that was read ahead (FilesReadAhead) is taken from there, with the
// same log lines as if it were read now.
class ContainerFiles {
 public:
  ContainerFiles(lxc::Lxc& reader, std::string_view group, ContainerWarnings& warnings,
                 const std::source_location& caller)
      : reader_(reader), group_(group), warnings_(warnings), caller_(caller) {}

  // Starts on the files of container `name`.
  void Start(lxc::ContainerName name) {
    name_ = name;
    gone_ = false;
    ahead_ = nullptr;
  }
  // Starts on the files of container `name`, found at `position` of `ahead`.
  void Start(lxc::ContainerName name, const FilesReadAhead& ahead, std::size_t position) {
    Start(name);
    ahead_ = &ahead;
    position_ = position;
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
  // Logs the debug line of a container whose files gave `samples` samples.
  void Done(std::size_t samples) const;

 private:
  lxc::Lxc& reader_;
  std::string_view group_;
  ContainerWarnings& warnings_;
  std::source_location caller_;
  std::optional<lxc::ContainerName> name_;
  bool gone_ = false;
  bool failed_ = false;
  const FilesReadAhead* ahead_ = nullptr;
  std::size_t position_ = 0;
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
//
// With `ahead`, the files collectOne reads of each container (in the order it
// reads them), many containers are read on two threads as collectContainers
// reads them, by windows of up to 2 * kReadAheadMost names: in each, this
// thread reads and collects from the first name on while a second one reads
// the files of the last names back (FilesReadAhead), until they meet or it
// has read half; then this one collects the rest from what was read. collectOne
// runs on this thread only, so the log and the samples are the same as with
// one; a file it asks for that is not in `ahead` is read when asked for.
template <typename CollectOne>
bool collectContainerFiles(prom::Sink& sink, lxc::Lxc& reader, std::string_view group,
                           std::span<const std::string_view> ahead, CollectOne&& collectOne,
                           const std::source_location& caller = std::source_location::current()) {
  bool ok = true;
  ContainerWarnings warnings(group, caller);
  const lxc::CheckedNames* listed = listContainers(sink, reader, group, warnings, caller, ok);
  if (listed == nullptr) return ok;
  const std::span<const lxc::ContainerName> names = listed->safe;
  const std::size_t split = ahead.empty() ? names.size() : readHere(reader, names.size());
  ContainerFiles files(reader, group, warnings, caller);
  auto collect = [&] {
    const std::size_t samples = collectOne(sink, files);
    if (!files.Gone()) files.Done(samples);
  };
  if (split == names.size()) {
    for (lxc::ContainerName name : names) {
      files.Start(name);
      collect();
    }
  } else {
    // By windows of equal size, so that the second thread keeps the files
    // of at most kReadAheadMost containers at a time.
    const std::size_t windows = (names.size() + 2 * kReadAheadMost - 1) / (2 * kReadAheadMost);
    const std::size_t size = (names.size() + windows - 1) / windows;
    FilesReadAhead back(ahead);
    lxc::Lxc::Scratch scratch;  // of the second thread of each window in turn
    for (std::size_t from = 0; from < names.size(); from += size) {
      const std::span<const lxc::ContainerName> window =
          names.subspan(from, std::min(size, names.size() - from));
      utils::TwoEnds ends(window.size(), window.size() / 2);
      back.Start(window, ends.BackFrom());
      auto collectFront = [&] {
        for (std::size_t i = 0; ends.Front(i);) {
          files.Start(window[i]);
          collect();
        }
      };
      auto readBack = [&] { back.Read(reader, ends, scratch); };
      const std::function<void()> jobs[] = {collectFront, readBack};
      utils::RunAll(jobs);
      for (std::size_t i = ends.Met(); i < window.size(); ++i) {
        files.Start(window[i], back, i);
        collect();
      }
    }
  }
  warnings.Finish();
  return ok && !files.Failed();
}

// The same, every file read when collectOne asks for it, on this thread.
template <typename CollectOne>
bool collectContainerFiles(prom::Sink& sink, lxc::Lxc& reader, std::string_view group,
                           CollectOne&& collectOne,
                           const std::source_location& caller = std::source_location::current()) {
  return collectContainerFiles(sink, reader, group, {}, std::forward<CollectOne>(collectOne),
                               caller);
}

}  // namespace corvid::metrics

template <>
struct fmt::formatter<corvid::metrics::NameList> : fmt::formatter<std::string_view> {
  // Writes the list as "[web db]".
  fmt::format_context::iterator format(const corvid::metrics::NameList& list,
                                       fmt::format_context& ctx) const;
};
