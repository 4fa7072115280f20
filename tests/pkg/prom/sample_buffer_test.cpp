#include "pkg/prom/sample_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pkg/prom/pod_array.h"

namespace corvid::prom {
namespace {

TEST(PodArray, GrowsKeepingEveryValue) {
  // Past a few MiB the block is mapped on its own and moved by the kernel.
  std::mt19937 rng(1);
  std::vector<uint32_t> want;
  PodArray<uint32_t> got;
  for (int i = 0; i < 3'000'000; ++i) {
    want.push_back(static_cast<uint32_t>(rng()));
    got.push_back(want.back());
  }
  ASSERT_EQ(got.size(), want.size());
  EXPECT_GE(got.capacity(), got.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin()));

  // A pushed element of its own block survives the move of the block.
  PodArray<uint32_t> self;
  self.push_back(7);
  for (int i = 0; i < 20; ++i) self.push_back(self[0]);
  for (uint32_t v : self) EXPECT_EQ(v, 7u);

  PodArray<char> text;
  text.append("", 0);
  EXPECT_NE(text.data(), nullptr) << "an empty text in it has an address";
  for (int i = 0; i < 1000; ++i) text.append("abc", 3);
  text.append("", 0);
  ASSERT_EQ(text.size(), 3000u);
  EXPECT_EQ(std::string(text.data() + 2997, 3), "abc");

  PodArray<uint16_t> zeroed;
  zeroed.push_back(9);
  zeroed.resize(5);
  EXPECT_EQ(std::vector<uint16_t>(zeroed.begin(), zeroed.end()),
            (std::vector<uint16_t>{9, 0, 0, 0, 0}));
  zeroed.resize(1);
  EXPECT_EQ(zeroed.size(), 1u);
}

TEST(PodArray, CopiesAreApartAndMovesLeaveEmpty) {
  PodArray<int> a;
  for (int i = 0; i < 100; ++i) a.push_back(i);
  PodArray<int> copy = a;
  copy[0] = -1;
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(copy.size(), 100u);
  PodArray<int> moved = std::move(a);
  EXPECT_EQ(moved.size(), 100u);
  EXPECT_EQ(moved[99], 99);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the state is the contract
  a = moved;
  EXPECT_EQ(a.size(), 100u);
  a = std::move(copy);
  EXPECT_EQ(a[0], -1);
}

TEST(PodArray, WidenedHoldsTheSameValuesInTheSameBlock) {
  std::mt19937 rng(2);
  for (const size_t n :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{1} << 21}) {
    SCOPED_TRACE(n);
    PodArray<uint16_t> narrow;
    std::vector<uint32_t> want;
    for (size_t i = 0; i < n; ++i) {
      const auto v = static_cast<uint16_t>(i % 3 == 0 ? UINT16_MAX - i % 7 : rng());
      narrow.push_back(v);
      want.push_back(v);
    }
    const size_t capacity = narrow.capacity();
    PodArray<uint32_t> wide = std::move(narrow).Widened<uint32_t>();
    EXPECT_TRUE(narrow.empty());  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(wide.size(), n);
    EXPECT_EQ(wide.capacity(), capacity);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), wide.begin()));
    wide.push_back(70000);
    EXPECT_EQ(wide.back(), 70000u);
  }
}

// The label values a buffer gives back, sample by sample.
std::vector<std::string> Values(const SampleBuffer& buffer) {
  std::vector<std::string> out;
  for (size_t i = 0; i < buffer.Size(); ++i) {
    const SampleBuffer::Sample& s = buffer.At(i);
    for (size_t l = 0; l < buffer.LabelCount(s); ++l) {
      out.emplace_back(buffer.LabelValue(s, l));
    }
  }
  return out;
}

TEST(SampleBuffer, ManyStoredValuesReadBackWhereverTheIdsGrowWide) {
  // Beyond 65536 stored values the ids take four bytes, converted in place
  // mid-gathering; names repeated family after family are found again by
  // the growing cache of recent values. Every value reads back as given.
  const Desc byName("a", "", {"name"});
  const Desc byNameAndKey("b", "", {"name", "key"});
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("container-" + std::to_string(i));
  std::vector<std::string> unique;
  for (int i = 0; i < 80000; ++i) unique.push_back("u" + std::to_string(i));
  const std::vector<std::string_view> keys = {"k1", "k2", "k3"};
  const std::vector<double> values = {1, 2, 3};

  SampleBuffer buffer;
  std::vector<std::string> want;
  for (int family = 0; family < 4; ++family) {
    for (const std::string& name : names) {
      const std::string_view v[] = {name};
      buffer.Push(byName, MetricType::Gauge, v, 1);
      want.push_back(name);
      buffer.PushRows(byNameAndKey, MetricType::Gauge, v, keys, values);
      for (std::string_view k : keys) {
        want.push_back(name);
        want.emplace_back(k);
      }
    }
    if (family != 1) continue;
    for (const std::string& u : unique) {  // each stored once: ids past two bytes
      const std::string_view v[] = {u};
      buffer.Push(byName, MetricType::Gauge, v, 2);
      want.push_back(u);
    }
  }
  ASSERT_EQ(buffer.Size(), 4 * names.size() * 4 + unique.size());
  EXPECT_EQ(Values(buffer), want);

  // A buffer sized from this one's hint, filled the same way, reads the same.
  SampleBuffer::SizeHint hint;
  buffer.Remember(hint);
  SampleBuffer again;
  again.Reserve(hint);
  for (const std::string& u : unique) {
    const std::string_view v[] = {u};
    again.Push(byName, MetricType::Gauge, v, 2);
  }
  EXPECT_EQ(Values(again), std::vector<std::string>(unique.begin(), unique.end()));
}

}  // namespace
}  // namespace corvid::prom
