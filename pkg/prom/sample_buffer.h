#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/desc.h"

namespace corvid::prom {

// The samples of one collector run, stored flat: one record per sample, the
// label values of all samples in one text arena. A label value that was
// stored a moment ago (a container's name on each of its rows, a statistic's
// name in each container) is stored once and referred to again, so the arena
// stays small. Adding a sample allocates nothing beyond the amortised growth
// of three vectors.
class SampleBuffer {
 public:
  struct Sample {
    const Desc* desc;
    double value;
    uint32_t firstLabel;  // index of the sample's first label value
    MetricType type;
  };

  // The sizes of a collector's last run, kept to size the buffer of its next
  // run in one allocation. Shared by concurrent gatherings, hence atomic.
  struct SizeHint {
    std::atomic<size_t> samples{0};
    std::atomic<size_t> labelValues{0};
    std::atomic<size_t> labelBytes{0};
  };
  void Reserve(const SizeHint& hint);
  void Remember(SizeHint& hint) const;

  // Appends a sample whose label values have already been checked.
  void Push(const Desc& desc, MetricType type, std::span<const std::string_view> labelValues,
            double value);
  // Records a failure; any failure makes the gathering fail.
  void AddError(std::string message) { errors_.push_back(std::move(message)); }

  size_t Size() const { return samples_.size(); }
  const Sample& At(size_t i) const { return samples_[i]; }
  // The samples, to be put in order where they were collected out of it.
  std::span<Sample> MutableSamples() { return samples_; }
  size_t LabelCount(const Sample& s) const { return s.desc->VariableLabels().size(); }
  std::string_view LabelValue(const Sample& s, size_t i) const { return Slot(s.firstLabel + i); }
  // The label values of all samples, one slot each, in sample order.
  size_t SlotCount() const { return labels_.size(); }
  std::string_view Slot(size_t i) const {
    return {arena_.data() + labels_[i].offset, labels_[i].length};
  }
  const std::vector<std::string>& Errors() const { return errors_; }

 private:
  struct Span {
    uint32_t offset;
    uint32_t length;
  };

  // The span of `v` in the arena, appending it unless it was stored recently.
  Span store(std::string_view v);

  std::vector<Sample> samples_;
  std::vector<Span> labels_;
  std::string arena_;
  std::vector<std::string> errors_;
  std::array<Span, 256> recent_{};  // values stored lately, by a hash of their text
};

}  // namespace corvid::prom
