#pragma once

// What every collector shares: its family description, sample emission, and
// the collection rule of the four container collectors.

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/lxc/lxc.h"
#include "pkg/logger/logger.h"
#include "pkg/prom/collector.h"
#include "pkg/prom/desc.h"

namespace corvid::metrics {

// A collector's family description; immutable and shared by all scrapes.
class baseMetrics {
 public:
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels);

  // Emits one constant gauge sample with the label values in label order.
  void collect(prom::Sink& sink, std::initializer_list<std::string_view> labelValues,
               double value) const {
    sink.Gauge(desc_, labelValues, value);
  }
  const prom::Desc& desc() const { return desc_; }

 private:
  std::vector<std::string> labels_;
  prom::Desc desc_;
};

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels);

// A container name list as log lines show it: "[web db]".
struct NameList {
  const std::vector<std::string>& names;
};

// One sample of a container family: its `type` label and the record field.
template <typename Stat>
struct Row {
  std::string_view type;
  double Stat::*field;
};

// `rows` sorted by their `type` label, the order in which a family lists a
// container's samples; the tables are sorted once, when compiled.
template <typename Stat, std::size_t N>
constexpr std::array<Row<Stat>, N> ByType(std::array<Row<Stat>, N> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const Row<Stat>& a, const Row<Stat>& b) { return a.type < b.type; });
  return rows;
}

template <typename Stat>
using StatFn = utils::Error (lxc::Lxc::*)(std::string_view, Stat&);

// The names to collect, in listed order: unsafe names are logged and left
// out, and a name listed twice is collected once.
std::vector<std::string_view> namesToCollect(const std::vector<std::string>& names);

// The container collection rule: list the running containers with a fresh
// reader, read each one's statistics and emit one sample per row. A container
// whose statistics cannot be read is logged and left out of this family.
// Containers go by name and rows come sorted by type (ByType), so the samples
// leave in the order the family lists them and gathering has nothing to sort.
template <typename Stat, std::size_t N>
void collectContainers(prom::Sink& sink, const baseMetrics& base, std::string_view statName,
                       StatFn<Stat> getStat, const std::array<Row<Stat>, N>& rows) {
  lxc::Lxc reader = lxc::NewLxc();
  reader.UpdateContainerNameAll();
  const std::vector<std::string>& names = reader.GetContainerNameAll();
  if (names.empty()) {
    logger::Warnf("No container found");
    return;
  }
  logger::Debugf("Get container name all: {}", NameList{names});
  std::vector<std::string_view> ordered = namesToCollect(names);
  std::sort(ordered.begin(), ordered.end());
  for (std::string_view name : ordered) {
    Stat stat{};
    if (auto err = (reader.*getStat)(name, stat)) {
      logger::Warnf("Get container {} {} stat failed: {}", name, statName, err);
      continue;
    }
    logger::Debugf("Get container {} {} stat: {}", name, statName, stat);
    for (const Row<Stat>& row : rows) {
      base.collect(sink, {name, row.type}, stat.*(row.field));
    }
  }
}

}  // namespace corvid::metrics

template <>
struct fmt::formatter<corvid::metrics::NameList> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const corvid::metrics::NameList& list, Context& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (std::size_t i = 0; i < list.names.size(); ++i) {
      if (i > 0) *out++ = ' ';
      out = std::copy(list.names[i].begin(), list.names[i].end(), out);
    }
    *out++ = ']';
    return out;
  }
};
