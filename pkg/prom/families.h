#pragma once

#include <algorithm>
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
  std::string_view LabelName(size_t i) const {
    return buffer_->DescOf(*sample_).VariableLabels()[i];
  }
  std::string_view LabelValue(size_t i) const { return buffer_->LabelValue(*sample_, i); }
  bool LabelValuePlain(size_t i) const { return buffer_->LabelValuePlain(*sample_, i); }

 private:
  friend class FamilyView;
  SampleView(const SampleBuffer* buffer, const SampleBuffer::Sample* sample)
      : buffer_(buffer), sample_(sample) {}

  const SampleBuffer* buffer_;
  const SampleBuffer::Sample* sample_;
};

// Samples [begin, end) of one collector run, already in their final order;
// `offset` is the position of the first of them in its family.
struct Segment {
  const SampleBuffer* run;
  uint32_t begin;
  uint32_t end;
  uint32_t offset;
};

// A gathered metric family: name, help, type and at least one sample.
class FamilyView {
 public:
  // Every sample of a family has the same name, help text and type.
  std::string_view Name() const { return desc_->Name(); }
  std::string_view Help() const { return desc_->Help(); }
  MetricType Type() const { return type_; }
  size_t Size() const { return size_; }
  SampleView Sample(size_t i) const {
    const Segment* seg = segments_.data();
    if (segments_.size() > 1) {
      seg = std::upper_bound(seg, seg + segments_.size(), i,
                             [](size_t at, const Segment& s) { return at < s.offset; }) -
            1;
    }
    return SampleView(seg->run, &seg->run->At(seg->begin + (i - seg->offset)));
  }
  // Calls f(sample) on every sample in order, walking the segments instead
  // of finding each sample's segment as Sample(i) does; stops at the first
  // call that gives false, and gives false then.
  template <typename F>
  bool ForEachSample(F&& f) const {
    for (const Segment& seg : segments_) {
      for (uint32_t k = seg.begin; k < seg.end; ++k) {
        if (!f(SampleView(seg.run, &seg.run->At(k)))) return false;
      }
    }
    return true;
  }

 private:
  friend class Families;
  FamilyView(std::span<const Segment> segments, size_t size, const Desc* desc, MetricType type)
      : segments_(segments), size_(size), desc_(desc), type_(type) {}

  std::span<const Segment> segments_;  // in sample order
  size_t size_;
  const Desc* desc_;  // of the sample collected first, which sets help and type
  MetricType type_;
};

// The result of one gathering: families sorted by metric name (byte order),
// the samples of each family sorted by their label values in label order.
// Families without samples do not appear.
class Families {
 public:
  Families() = default;
  // Segments point into the runs: moving keeps them valid, copying would not.
  Families(Families&&) = default;
  Families& operator=(Families&&) = default;
  Families(const Families&) = delete;
  Families& operator=(const Families&) = delete;

  size_t Size() const { return ranges_.size(); }
  bool Empty() const { return ranges_.empty(); }
  FamilyView Family(size_t i) const {
    const Range& r = ranges_[i];
    return FamilyView(std::span(segments_).subspan(r.begin, r.end - r.begin), r.size, r.desc,
                      r.type);
  }
  // Total number of samples over all families.
  size_t SampleCount() const { return sampleCount_; }

  // Takes over the sample runs of one gathering (in collector order; the
  // runs are left empty or unspecified) and checks them. Runs whose samples
  // of each name come already ordered are taken as they are and merged; only
  // samples out of order are sorted. Fails with "N error(s) occurred:" and
  // one "* " line per problem when a run reported failures, when samples of
  // one name differ in help text or type, or when two samples share name and
  // label values; on failure the result is empty.
  utils::Error Build(std::span<SampleBuffer> runs);

 private:
  struct Range {
    uint32_t begin;  // segments of the family
    uint32_t end;
    uint32_t size;  // samples of the family
    const Desc* desc;
    MetricType type;
  };

  void clear();

  std::vector<SampleBuffer> runs_;
  std::vector<Segment> segments_;
  std::vector<Range> ranges_;
  size_t sampleCount_ = 0;
};

}  // namespace corvid::prom
