#include "pkg/prom/sample_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

#include "pkg/prom/label_value.h"

namespace corvid::prom {
namespace {

// Callers keep a repeated value in one place (a container's name in the
// listing, a statistic's name in a table), so its address and length find it
// again without reading the text.
size_t recentSlot(std::string_view v, int shift) {
  const auto key = reinterpret_cast<uintptr_t>(v.data()) ^ (uint64_t{v.size()} << 48);
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
}

// Makes room in `v` for `more` elements as pushing them one by one would:
// doubling, so that the sizes asked of the allocator stay the ones that one
// run after another reuses.
template <typename Array>
void growFor(Array& v, size_t more) {
  if (v.capacity() - v.size() >= more) return;
  size_t capacity = std::max<size_t>(v.capacity(), 1);
  while (capacity < v.size() + more) capacity *= 2;
  v.reserve(capacity);
}

}  // namespace

uint32_t SampleBuffer::store(std::string_view v) {
  Recent& recent = recent_[recentSlot(v, recentShift_)];
  // The text at that address may have changed since: compare it too.
  if (recent.data == v.data() && recent.length == v.size() && recent.data != nullptr) {
    const Span& stored = values_[recent.id];
    if (std::memcmp(arena_.data() + stored.offset, v.data(), v.size()) == 0) return recent.id;
  }
  const auto id = static_cast<uint32_t>(values_.size());
  values_.push_back(Span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(v.size()),
                         PlainLabelValue(v)});
  arena_.append(v.data(), v.size());
  recent = Recent{v.data(), static_cast<uint32_t>(v.size()), id};
  if (values_.size() > recent_.size() / 2 && recent_.size() < kRecentMax) growRecent();
  return id;
}

void SampleBuffer::growRecent() {
  // A cache: what it held is found again once it is stored once more.
  recent_.assign(recent_.size() * 4, Recent{});
  recentShift_ -= 2;
}

SampleBuffer::Sample SampleBuffer::sample(const Desc& desc, MetricType type, double value,
                                          uint32_t firstLabel) {
  // A collector gives few descriptions, one run of samples after another:
  // the last one is the one most often wanted.
  size_t d = descs_.size();
  if (d == 0 || descs_[d - 1] != &desc) {
    d = static_cast<size_t>(std::find(descs_.begin(), descs_.end(), &desc) - descs_.begin());
    if (d == descs_.size()) {
      if (d > kMaxDescs) {
        // Not reachable by any collector of ours; fail rather than mislabel.
        errors_.push_back("a collector gave more than 16777216 metric descriptions");
        d = 0;
      } else {
        descs_.push_back(&desc);
      }
    }
  } else {
    --d;
  }
  Sample s{value, firstLabel, 0, 0, 0};
  s.desc = static_cast<uint32_t>(d) & 0xFFFFFF;
  s.type = static_cast<uint32_t>(type) & 0x7F;
  return s;
}

void SampleBuffer::widen() {
  // In place: the block of two-byte ids grows to hold four-byte ones.
  wideIds_ = std::move(narrowIds_).Widened<uint32_t>();
  wide_ = true;
}

void SampleBuffer::Push(const Desc& desc, MetricType type,
                        std::span<const std::string_view> labelValues, double value) {
  samples_.push_back(sample(desc, type, value, static_cast<uint32_t>(labelCount())));
  for (std::string_view v : labelValues) pushLabel(store(v));
}

void SampleBuffer::PushRows(const Desc& desc, MetricType type,
                            std::span<const std::string_view> shared,
                            std::span<const std::string_view> rowValues,
                            std::span<const double> values) {
  if (rowValues.empty()) return;
  if (!KnownRows(rowValues)) {
    rowIds_.clear();
    rowIdsMax_ = 0;
    for (std::string_view v : rowValues) {
      rowIds_.push_back(store(v));
      rowIdsMax_ = std::max(rowIdsMax_, rowIds_.back());
    }
    rows_.assign(rowValues.begin(), rowValues.end());
    rowsAscend_ =
        std::adjacent_find(rows_.begin(), rows_.end(), std::greater_equal<>()) == rows_.end();
  }
  const auto first = static_cast<uint32_t>(labelCount());
  for (std::string_view v : shared) pushLabel(store(v));
  pushLabel(rowIds_[0]);
  const Sample head = sample(desc, type, values[0], first);
  samples_.push_back(head);
  // Every further row repeats the first one's description and shared values.
  // The room for all of them is made at once and filled in place.
  const size_t rows = rowValues.size();
  const size_t perRow = shared.size() + 1;
  if (!wide_ && rowIdsMax_ > UINT16_MAX) widen();
  const size_t sampleAt = samples_.size();
  growFor(samples_, rows - 1);
  samples_.resize(sampleAt + rows - 1);
  Sample* out = samples_.data() + sampleAt;
  for (size_t i = 1; i < rows; ++i) {
    Sample s = head;
    s.value = values[i];
    s.afterPrevious = rowsAscend_ ? 1 : 0;
    s.firstLabel = static_cast<uint32_t>(first + i * perRow);
    *out++ = s;
  }
  const auto fillLabels = [&](auto& ids) {
    using Id = typename std::remove_reference_t<decltype(ids)>::value_type;
    const size_t at = ids.size();
    growFor(ids, (rows - 1) * perRow);
    ids.resize(at + (rows - 1) * perRow);
    Id* o = ids.data() + at;
    const Id* sharedIds = ids.data() + first;
    for (size_t i = 1; i < rows; ++i) {
      for (size_t j = 0; j < shared.size(); ++j) *o++ = sharedIds[j];
      *o++ = static_cast<Id>(rowIds_[i]);
    }
  };
  if (wide_) {
    fillLabels(wideIds_);
  } else {
    fillLabels(narrowIds_);
  }
  // The next rows land right after these. Ask for those lines now, while the
  // collector goes back to the kernel for its next file, instead of missing
  // on each store then.
  // (Addresses as integers: they may lie past the vectors' room, which a
  // prefetch may name but pointer arithmetic may not.)
  const auto nextSamples = reinterpret_cast<std::uintptr_t>(samples_.data() + samples_.size());
  const auto nextLabels =
      wide_ ? reinterpret_cast<std::uintptr_t>(wideIds_.data() + wideIds_.size())
            : reinterpret_cast<std::uintptr_t>(narrowIds_.data() + narrowIds_.size());
  for (std::uintptr_t line = 0; line < 16; ++line) {
    __builtin_prefetch(reinterpret_cast<const void*>(nextSamples + 64 * line), 1);
  }
  for (std::uintptr_t line = 0; line < (wide_ ? 8 : 4); ++line) {
    __builtin_prefetch(reinterpret_cast<const void*>(nextLabels + 64 * line), 1);
  }
}

void SampleBuffer::Reserve(const SizeHint& hint) {
  samples_.reserve(hint.samples.load(std::memory_order_relaxed));
  const size_t labels = hint.labelValues.load(std::memory_order_relaxed);
  const size_t stored = hint.storedValues.load(std::memory_order_relaxed);
  if (stored > size_t{UINT16_MAX} + 1 && !wide_) widen();
  if (wide_) {
    wideIds_.reserve(labels);
  } else {
    narrowIds_.reserve(labels);
  }
  values_.reserve(stored);
  arena_.reserve(hint.labelBytes.load(std::memory_order_relaxed));
}

void SampleBuffer::Remember(SizeHint& hint) const {
  hint.samples.store(samples_.size(), std::memory_order_relaxed);
  hint.labelValues.store(labelCount(), std::memory_order_relaxed);
  hint.storedValues.store(values_.size(), std::memory_order_relaxed);
  hint.labelBytes.store(arena_.size(), std::memory_order_relaxed);
}

}  // namespace corvid::prom
