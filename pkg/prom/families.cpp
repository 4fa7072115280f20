#include "pkg/prom/families.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "pkg/prom/type_name.h"
#include "pkg/utils/number.h"
#include "pkg/utils/text.h"

namespace corvid::prom {
namespace {

using Sample = SampleBuffer::Sample;

// A sample's place in the sort: the rank of its metric name among all names
// of the gathering, its label values, and its index in collection order.
struct Key {
  uint32_t rank;
  uint32_t index;
  uint32_t firstLabel;
  uint32_t labelCount;
  // Rank, label count and the first two label-value ordinals packed into one
  // number that orders like them, where they fit (else 0): most comparisons
  // of the sort then look at this number only.
  uint64_t lead = 0;
};

int bitWidth(uint64_t v) { return v == 0 ? 0 : 64 - __builtin_clzll(v); }

void packLeads(std::vector<Key>& keys, const std::vector<uint32_t>& ords) {
  uint32_t maxRank = 0, maxCount = 0, maxOrd = 0;
  for (const Key& k : keys) {
    maxRank = std::max(maxRank, k.rank);
    maxCount = std::max(maxCount, k.labelCount);
  }
  for (uint32_t o : ords) maxOrd = std::max(maxOrd, o);
  const int ordBits = bitWidth(uint64_t{maxOrd} + 1);
  const int countBits = bitWidth(maxCount);
  if (bitWidth(maxRank) + countBits + 2 * ordBits > 64) return;
  for (Key& k : keys) {
    const uint64_t o0 = k.labelCount > 0 ? ords[k.firstLabel] + uint64_t{1} : 0;
    const uint64_t o1 = k.labelCount > 1 ? ords[k.firstLabel + 1] + uint64_t{1} : 0;
    k.lead = (((uint64_t{k.rank} << countBits | k.labelCount) << ordBits | o0) << ordBits) | o1;
  }
}

// Gives every sample the rank of its metric name; descriptions that share a
// name share a rank. Looks each description up once per run of samples.
std::vector<Key> rankByName(const SampleBuffer& samples) {
  std::vector<Key> keys(samples.Size());
  std::vector<const Desc*> descs;
  std::unordered_map<const Desc*, uint32_t> ids;
  const Desc* last = nullptr;
  uint32_t lastId = 0;
  for (size_t i = 0; i < samples.Size(); ++i) {
    const Sample& s = samples.At(i);
    if (s.desc != last) {
      auto [it, added] = ids.try_emplace(s.desc, static_cast<uint32_t>(descs.size()));
      if (added) descs.push_back(s.desc);
      last = s.desc;
      lastId = it->second;
    }
    keys[i] = Key{lastId, static_cast<uint32_t>(i), s.firstLabel,
                  static_cast<uint32_t>(samples.LabelCount(s))};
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

// Gives every label value slot an ordinal that orders like its text, equal
// texts sharing one, so that sorting compares numbers instead of texts.
// Label values repeat a lot (each container name once per statistic), so the
// texts are compared once per distinct value only.
std::vector<uint32_t> labelOrdinals(const SampleBuffer& samples) {
  const size_t slots = samples.SlotCount();
  std::vector<uint32_t> ords(slots);
  if (slots == 0) return ords;

  // Open-addressing table of the distinct texts, entries distinct id + 1;
  // kept at most half full.
  std::vector<uint32_t> table(256, 0);
  std::vector<std::string_view> distinct;
  const std::hash<std::string_view> hash;
  auto slotOf = [&](std::string_view v) {
    const size_t mask = table.size() - 1;
    size_t h = hash(v) & mask;
    while (table[h] != 0 && distinct[table[h] - 1] != v) h = (h + 1) & mask;
    return h;
  };
  for (size_t i = 0; i < slots; ++i) {
    const std::string_view v = samples.Slot(i);
    size_t h = slotOf(v);
    if (table[h] == 0) {
      distinct.push_back(v);
      if (2 * distinct.size() > table.size()) {
        table.assign(table.size() * 2, 0);
        for (uint32_t id = 0; id < distinct.size(); ++id) table[slotOf(distinct[id])] = id + 1;
        h = slotOf(v);
      } else {
        table[h] = static_cast<uint32_t>(distinct.size());
      }
    }
    ords[i] = table[h] - 1;
  }

  std::vector<uint32_t> byText(distinct.size());
  for (uint32_t i = 0; i < byText.size(); ++i) byText[i] = i;
  std::sort(byText.begin(), byText.end(),
            [&](uint32_t a, uint32_t b) { return distinct[a] < distinct[b]; });
  std::vector<uint32_t> ordinal(distinct.size());
  for (uint32_t i = 0; i < byText.size(); ++i) ordinal[byText[i]] = i;
  for (uint32_t& o : ords) o = ordinal[o];
  return ords;
}

// Orders the samples of one name by label values, position by position; the
// label names break ties, so samples of equal name and labels end up next to
// each other. Zero when both have the same label names and values.
int compareLabels(const SampleBuffer& samples, const std::vector<uint32_t>& ords, const Key& a,
                  const Key& b) {
  if (a.labelCount != b.labelCount) return a.labelCount < b.labelCount ? -1 : 1;
  for (uint32_t i = 0; i < a.labelCount; ++i) {
    const uint32_t oa = ords[a.firstLabel + i];
    const uint32_t ob = ords[b.firstLabel + i];
    if (oa != ob) return oa < ob ? -1 : 1;
  }
  const Desc* da = samples.At(a.index).desc;
  const Desc* db = samples.At(b.index).desc;
  if (da == db) return 0;
  for (uint32_t i = 0; i < a.labelCount; ++i) {
    const int c = da->VariableLabels()[i].compare(db->VariableLabels()[i]);
    if (c != 0) return c;
  }
  return 0;
}

// Writes a sample the way error texts show it, e.g.
// collected metric "m" { label:<name:"a" value:"x" > gauge:<value:1 > }
std::string describe(const SampleBuffer& samples, const Sample& s) {
  std::string out = "collected metric ";
  utils::AppendQuoted(out, s.desc->Name());
  out += " { ";
  for (size_t i = 0; i < samples.LabelCount(s); ++i) {
    out += "label:<name:";
    utils::AppendQuoted(out, s.desc->VariableLabels()[i]);
    out += " value:";
    utils::AppendQuoted(out, samples.LabelValue(s, i));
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
  const std::vector<uint32_t> ords = labelOrdinals(samples_);
  packLeads(keys, ords);
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.lead != b.lead) return a.lead < b.lead;
    if (a.rank != b.rank) return a.rank < b.rank;
    const int c = compareLabels(samples_, ords, a, b);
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
        utils::AppendQuoted(msg, s.desc->Help());
        msg += " but should have ";
        utils::AppendQuoted(msg, ref.desc->Help());
        errors.push_back(std::move(msg));
      }
      if (s.type != ref.type) {
        errors.push_back(fmt::format("{} has type {} but should have {}", describe(samples_, s),
                                     TypeName(s.type), TypeName(ref.type)));
      }
      if (i > begin && compareLabels(samples_, ords, keys[i - 1], keys[i]) == 0) {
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
