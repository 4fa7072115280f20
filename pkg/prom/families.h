#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/prom/desc.h"
#include "pkg/prom/sample_buffer.h"
#include "pkg/utils/error.h"

namespace corvid::prom {

// One sample of a gathered family, as the encoders read it.
class SampleView {
 public:
  double Value() const { return sample_->value; }
  size_t LabelCount() const { return buffer_->LabelCount(*sample_); }
  std::string_view LabelName(size_t i) const { return sample_->desc->VariableLabels()[i]; }
  std::string_view LabelValue(size_t i) const { return buffer_->LabelValue(*sample_, i); }

 private:
  friend class FamilyView;
  SampleView(const SampleBuffer* buffer, const SampleBuffer::Sample* sample)
      : buffer_(buffer), sample_(sample) {}

  const SampleBuffer* buffer_;
  const SampleBuffer::Sample* sample_;
};

// A gathered metric family: name, help, type and at least one sample.
class FamilyView {
 public:
  // Every sample of a family has the same name, help text and type.
  std::string_view Name() const { return first().desc->Name(); }
  std::string_view Help() const { return first().desc->Help(); }
  MetricType Type() const { return first().type; }
  size_t Size() const { return order_.size(); }
  SampleView Sample(size_t i) const { return SampleView(buffer_, &buffer_->At(order_[i])); }

 private:
  friend class Families;
  FamilyView(const SampleBuffer* buffer, std::span<const uint32_t> order)
      : buffer_(buffer), order_(order) {}
  const SampleBuffer::Sample& first() const { return buffer_->At(order_.front()); }

  const SampleBuffer* buffer_;
  std::span<const uint32_t> order_;  // sample indices, sorted by label values
};

// The result of one gathering: families sorted by metric name (byte order),
// the samples of each family sorted by their label values in label order.
// Families without samples do not appear.
class Families {
 public:
  size_t Size() const { return ranges_.size(); }
  bool Empty() const { return ranges_.empty(); }
  FamilyView Family(size_t i) const {
    return FamilyView(
        &samples_, std::span(order_).subspan(ranges_[i].begin, ranges_[i].end - ranges_[i].begin));
  }
  // Total number of samples over all families.
  size_t SampleCount() const { return order_.size(); }

  // Takes over the sample runs of one gathering (in collector order; the
  // runs are left empty or unspecified), checks them and sorts them. Fails with "N error(s)
  // occurred:" and one "* " line per problem when a run reported failures, when samples of one name
  // differ in help text or type, or when two samples share name and label values; on failure the
  // result is empty.
  utils::Error Build(std::span<SampleBuffer> runs);

 private:
  struct Range {
    uint32_t begin;
    uint32_t end;
  };

  void clear();

  SampleBuffer samples_;
  std::vector<uint32_t> order_;
  std::vector<Range> ranges_;
};

}  // namespace corvid::prom
