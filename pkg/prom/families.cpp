#include "pkg/prom/families.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "pkg/prom/quote.h"
#include "pkg/prom/type_name.h"
#include "pkg/utils/number.h"

namespace corvid::prom {
namespace {

using Sample = SampleBuffer::Sample;

// A sample's place in the sort: the rank of its metric name among all names
// of the gathering, and its index in collection order.
struct Key {
  uint32_t rank;
  uint32_t index;
};

// Gives every sample the rank of its metric name; descriptions that share a
// name share a rank. Looks each description up once per run of samples.
std::vector<Key> rankByName(const SampleBuffer& samples) {
  std::vector<Key> keys(samples.Size());
  std::vector<const Desc*> descs;
  std::unordered_map<const Desc*, uint32_t> ids;
  const Desc* last = nullptr;
  uint32_t lastId = 0;
  for (size_t i = 0; i < samples.Size(); ++i) {
    const Desc* d = samples.At(i).desc;
    if (d != last) {
      auto [it, added] = ids.try_emplace(d, static_cast<uint32_t>(descs.size()));
      if (added) descs.push_back(d);
      last = d;
      lastId = it->second;
    }
    keys[i] = Key{lastId, static_cast<uint32_t>(i)};
  }

  std::vector<uint32_t> byName(descs.size());
  for (uint32_t i = 0; i < byName.size(); ++i) byName[i] = i;
  std::sort(byName.begin(), byName.end(),
            [&](uint32_t a, uint32_t b) { return descs[a]->Name() < descs[b]->Name(); });
  std::vector<uint32_t> rank(descs.size());
  uint32_t r = 0;
  for (size_t i = 0; i < byName.size(); ++i) {
    if (i > 0 && descs[byName[i]]->Name() != descs[byName[i - 1]]->Name()) ++r;
    rank[byName[i]] = r;
  }
  for (Key& k : keys) k.rank = rank[k.rank];
  return keys;
}

// Orders the samples of one name by label values, position by position; the
// label names and finally the collection order break ties, so samples of
// equal name and labels end up next to each other.
int compareLabels(const SampleBuffer& samples, const Sample& a, const Sample& b) {
  const size_t na = samples.LabelCount(a);
  const size_t nb = samples.LabelCount(b);
  if (na != nb) return na < nb ? -1 : 1;
  for (size_t i = 0; i < na; ++i) {
    const int c = samples.LabelValue(a, i).compare(samples.LabelValue(b, i));
    if (c != 0) return c;
  }
  if (a.desc == b.desc) return 0;
  const auto& la = a.desc->VariableLabels();
  const auto& lb = b.desc->VariableLabels();
  for (size_t i = 0; i < na; ++i) {
    const int c = la[i].compare(lb[i]);
    if (c != 0) return c;
  }
  return 0;
}

// Writes a sample the way error texts show it, e.g.
// collected metric "m" { label:<name:"a" value:"x" > gauge:<value:1 > }
std::string describe(const SampleBuffer& samples, const Sample& s) {
  std::string out = "collected metric ";
  AppendQuoted(out, s.desc->Name());
  out += " { ";
  for (size_t i = 0; i < samples.LabelCount(s); ++i) {
    out += "label:<name:";
    AppendQuoted(out, s.desc->VariableLabels()[i]);
    out += " value:";
    AppendQuoted(out, samples.LabelValue(s, i));
    out += " > ";
  }
  out += TypeName(s.type);
  out += ":<value:";
  utils::AppendFloat(out, s.value);
  out += " > }";
  return out;
}

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

}  // namespace

void Families::clear() {
  samples_ = SampleBuffer();
  order_.clear();
  ranges_.clear();
}

utils::Error Families::Build(std::span<SampleBuffer> runs) {
  clear();
  if (!runs.empty()) {
    samples_ = std::move(runs.front());
    for (const SampleBuffer& run : runs.subspan(1)) samples_.Append(run);
  }
  std::vector<std::string> errors = samples_.Errors();

  std::vector<Key> keys = rankByName(samples_);
  std::sort(keys.begin(), keys.end(), [this](Key a, Key b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    const int c = compareLabels(samples_, samples_.At(a.index), samples_.At(b.index));
    if (c != 0) return c < 0;
    return a.index < b.index;
  });

  order_.resize(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) order_[i] = keys[i].index;

  for (size_t begin = 0; begin < keys.size();) {
    size_t end = begin + 1;
    uint32_t firstCollected = keys[begin].index;
    while (end < keys.size() && keys[end].rank == keys[begin].rank) {
      firstCollected = std::min(firstCollected, keys[end].index);
      ++end;
    }
    // The sample collected first sets the family's help text and type.
    const Sample& ref = samples_.At(firstCollected);
    for (size_t i = begin; i < end; ++i) {
      const Sample& s = samples_.At(keys[i].index);
      if (s.desc != ref.desc && s.desc->Help() != ref.desc->Help()) {
        std::string msg = describe(samples_, s) + " has help ";
        AppendQuoted(msg, s.desc->Help());
        msg += " but should have ";
        AppendQuoted(msg, ref.desc->Help());
        errors.push_back(std::move(msg));
      }
      if (s.type != ref.type) {
        errors.push_back(fmt::format("{} has type {} but should have {}", describe(samples_, s),
                                     TypeName(s.type), TypeName(ref.type)));
      }
      if (i > begin && compareLabels(samples_, samples_.At(keys[i - 1].index), s) == 0) {
        errors.push_back(describe(samples_, s) +
                         " was collected before with the same name and label values");
      }
    }
    ranges_.push_back(Range{static_cast<uint32_t>(begin), static_cast<uint32_t>(end)});
    begin = end;
  }

  if (errors.empty()) return {};
  clear();
  return utils::Error(joinErrors(errors));
}

}  // namespace corvid::prom
