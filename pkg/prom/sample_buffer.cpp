#include "pkg/prom/sample_buffer.h"

namespace corvid::prom {

void SampleBuffer::Push(const Desc& desc, MetricType type,
                        std::span<const std::string_view> labelValues, double value) {
  samples_.push_back(Sample{&desc, value, static_cast<uint32_t>(labels_.size()), type});
  for (std::string_view v : labelValues) {
    labels_.push_back(Span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(v.size())});
    arena_.append(v);
  }
}

void SampleBuffer::Append(const SampleBuffer& other) {
  const auto labelBase = static_cast<uint32_t>(labels_.size());
  const auto arenaBase = static_cast<uint32_t>(arena_.size());
  samples_.reserve(samples_.size() + other.samples_.size());
  labels_.reserve(labels_.size() + other.labels_.size());
  arena_.reserve(arena_.size() + other.arena_.size());
  for (Sample s : other.samples_) {
    s.firstLabel += labelBase;
    samples_.push_back(s);
  }
  for (Span span : other.labels_) {
    span.offset += arenaBase;
    labels_.push_back(span);
  }
  arena_.append(other.arena_);
  errors_.insert(errors_.end(), other.errors_.begin(), other.errors_.end());
}

void SampleBuffer::Reserve(const SizeHint& hint) {
  samples_.reserve(hint.samples.load(std::memory_order_relaxed));
  labels_.reserve(hint.labelValues.load(std::memory_order_relaxed));
  arena_.reserve(hint.labelBytes.load(std::memory_order_relaxed));
}

void SampleBuffer::Remember(SizeHint& hint) const {
  hint.samples.store(samples_.size(), std::memory_order_relaxed);
  hint.labelValues.store(labels_.size(), std::memory_order_relaxed);
  hint.labelBytes.store(arena_.size(), std::memory_order_relaxed);
}

}  // namespace corvid::prom
