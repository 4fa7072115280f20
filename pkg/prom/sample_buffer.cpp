#include "pkg/prom/sample_buffer.h"

#include <cstring>

namespace corvid::prom {
namespace {

// A cheap hash of a label value: its length and up to sixteen bytes from its
// two ends, enough to tell apart the names and statistics a scrape repeats.
size_t recentSlot(std::string_view v) {
  uint64_t head = 0, tail = 0;
  const size_t n = v.size();
  if (n == 0) return 0;
  std::memcpy(&head, v.data(), n < 8 ? n : 8);
  if (n > 8) std::memcpy(&tail, v.data() + (n < 16 ? 8 : n - 8), n < 16 ? n - 8 : 8);
  uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ n) * 0xFF51AFD7ED558CCDULL;
  return static_cast<size_t>(h >> 56);
}

}  // namespace

SampleBuffer::Span SampleBuffer::store(std::string_view v) {
  Span& recent = recent_[recentSlot(v)];
  if (recent.length == v.size() &&
      (v.empty() || std::memcmp(arena_.data() + recent.offset, v.data(), v.size()) == 0)) {
    return recent;
  }
  recent = Span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(v.size())};
  arena_.append(v);
  return recent;
}

void SampleBuffer::Push(const Desc& desc, MetricType type,
                        std::span<const std::string_view> labelValues, double value) {
  samples_.push_back(Sample{&desc, value, static_cast<uint32_t>(labels_.size()), type});
  for (std::string_view v : labelValues) labels_.push_back(store(v));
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
