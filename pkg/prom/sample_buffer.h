#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/desc.h"
#include "pkg/prom/pod_array.h"

namespace corvid::prom {

// The samples of one collector run, stored flat: one record per sample and
// one number per label value, naming a text in the arena. A label value that
// was stored a moment ago (a container's name on each of its rows, a
// statistic's name in each container) is stored once and named again, so a
// sample of two labels costs 20 bytes whatever its texts (24 once a run
// stores more than 65536 texts). Adding a sample
// allocates nothing beyond the amortised growth of the vectors.
class SampleBuffer {
 public:
  // 16 bytes: the description is named by its place among the run's few.
  struct Sample {
    double value;
    uint32_t firstLabel;  // index of the sample's first label value
    uint32_t desc : 24;   // index into the run's descriptions
    uint32_t type : 7;    // a MetricType
    // Set by PushRows on each row after a call's first when the call's row
    // values ascend strictly: the sample orders after the one pushed before
    // it. Meaningful only while the run is in collection order.
    uint32_t afterPrevious : 1;
    MetricType Type() const { return static_cast<MetricType>(type); }
  };

  // The sizes of a collector's last run, kept to size the buffer of its next
  // run in one allocation. Shared by concurrent gatherings, hence atomic.
  struct SizeHint {
    std::atomic<size_t> samples{0};
    std::atomic<size_t> labelValues{0};
    std::atomic<size_t> storedValues{0};
    std::atomic<size_t> labelBytes{0};
  };
  void Reserve(const SizeHint& hint);
  void Remember(SizeHint& hint) const;

  // Appends a sample whose label values have already been checked.
  void Push(const Desc& desc, MetricType type, std::span<const std::string_view> labelValues,
            double value);
  // Appends one sample per row i, with the label values `shared` and then
  // rowValues[i], and the value values[i]; all of them already checked. The
  // row values are stored, and their order found, once while the same array
  // comes again.
  void PushRows(const Desc& desc, MetricType type, std::span<const std::string_view> shared,
                std::span<const std::string_view> rowValues, std::span<const double> values);
  // True when `rowValues` views the same texts as the last PushRows did, at
  // the same addresses; whether they still say the same is the caller's word.
  bool KnownRows(std::span<const std::string_view> rowValues) const {
    if (rows_.empty() || rowValues.size() != rows_.size()) return false;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (rowValues[i].data() != rows_[i].data() || rowValues[i].size() != rows_[i].size()) {
        return false;
      }
    }
    return true;
  }
  // Records a failure; any failure makes the gathering fail.
  void AddError(std::string message) { errors_.push_back(std::move(message)); }

  size_t Size() const { return samples_.size(); }
  const Sample& At(size_t i) const { return samples_[i]; }
  // The samples, to be put in order where they were collected out of it.
  std::span<Sample> MutableSamples() { return {samples_.data(), samples_.size()}; }
  const Desc& DescOf(const Sample& s) const { return *descs_[s.desc]; }
  size_t LabelCount(const Sample& s) const { return DescOf(s).VariableLabels().size(); }
  std::string_view LabelValue(const Sample& s, size_t i) const {
    const Span& v = values_[labelId(s.firstLabel + i)];
    return {arena_.data() + v.offset, v.length};
  }
  // True when the label value holds nothing that the text format escapes;
  // found once per stored value.
  bool LabelValuePlain(const Sample& s, size_t i) const {
    return values_[labelId(s.firstLabel + i)].plain;
  }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  struct Span {
    uint32_t offset;
    uint32_t length;
    bool plain;  // PlainLabelValue of the text
  };

  // A value stored lately, found again by where the caller keeps its text.
  struct Recent {
    const char* data = nullptr;
    uint32_t length = 0;
    uint32_t id = 0;
  };

  // The number of `v` among the stored values, storing it unless it was
  // stored recently.
  uint32_t store(std::string_view v);
  uint32_t labelId(size_t k) const { return wide_ ? wideIds_[k] : narrowIds_[k]; }
  size_t labelCount() const { return wide_ ? wideIds_.size() : narrowIds_.size(); }
  void pushLabel(uint32_t id) {
    if (wide_) {
      wideIds_.push_back(id);
    } else if (id <= UINT16_MAX) {
      narrowIds_.push_back(static_cast<uint16_t>(id));
    } else {
      widen();
      wideIds_.push_back(id);
    }
  }
  // Moves the label numbers to four bytes each.
  void widen();
  // The sample as stored, its description named by its place in descs_.
  Sample sample(const Desc& desc, MetricType type, double value, uint32_t firstLabel);

  static constexpr size_t kMaxDescs = (size_t{1} << 24) - 1;

  // The buffers that grow to megabytes do so without copies (pod_array.h).
  PodArray<Sample> samples_;
  std::vector<const Desc*> descs_;  // the run's descriptions, each once
  // Per label value of each sample, an index into values_: two bytes while
  // there are at most 65536 stored values (a few per container), four after.
  PodArray<uint16_t> narrowIds_;
  PodArray<uint32_t> wideIds_;
  bool wide_ = false;
  PodArray<Span> values_;  // the stored texts in the arena
  PodArray<char> arena_;
  std::vector<std::string> errors_;
  std::vector<std::string_view> rows_;  // the row values of the last PushRows
  std::vector<uint32_t> rowIds_;        // and their stored numbers
  uint32_t rowIdsMax_ = 0;              // the largest of them
  bool rowsAscend_ = false;             // and whether they ascend strictly
  // The values stored lately, by the address and length of their text. It
  // grows with the values stored: on a large host the container names must
  // stay in it from one family to the next, or each family stores them again
  // and the ids no longer fit in two bytes.
  static constexpr size_t kRecentMin = 256;
  static constexpr size_t kRecentMax = 16384;
  void growRecent();
  std::vector<Recent> recent_ = std::vector<Recent>(kRecentMin);
  int recentShift_ = 64 - std::countr_zero(kRecentMin);  // the slot is the hash's top bits
};

}  // namespace corvid::prom
