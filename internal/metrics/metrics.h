#pragma once

// What every collector shares: its family description and sample emission,
// and the rows that turn a statistics record into a container's samples.

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/prom/collector.h"
#include "pkg/prom/desc.h"

namespace corvid::metrics {

// A collector's family description; immutable and shared by all scrapes.
class baseMetrics {
 public:
  baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
      : desc_(std::move(name), std::move(help), std::move(labels)) {}

  // Emits one constant gauge sample with the label values in label order.
  void collect(prom::Sink& sink, std::initializer_list<std::string_view> labelValues,
               double value) const {
    sink.Gauge(desc_, labelValues, value);
  }
  // The same with the sample typed `type` (a counter, for running totals).
  void collect(prom::Sink& sink, prom::MetricType type,
               std::initializer_list<std::string_view> labelValues, double value) const {
    sink.Add(desc_, type, {labelValues.begin(), labelValues.size()}, value);
  }
  // Emits one constant gauge sample per row i, with the label values `first`
  // and rowValues[i] and the value values[i].
  void collectRows(prom::Sink& sink, std::string_view first,
                   std::span<const std::string_view> rowValues,
                   std::span<const double> values) const {
    sink.AddRows(desc_, prom::MetricType::Gauge, {&first, 1}, rowValues, values);
  }

 private:
  prom::Desc desc_;
};

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels);

// One sample of a container family: its `type` label and the record field.
// A family's rows come from its record's key list (lxc/cpu.h and the like).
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

// True when every field of the record (all of them doubles) has exactly one
// row and no two rows share a `type`: nothing parsed goes unexported and no
// two samples of a container collide.
template <typename Stat, std::size_t N>
constexpr bool EveryFieldOnce(const std::array<Row<Stat>, N>& rows) {
  if (sizeof(Stat) != N * sizeof(double)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (rows[i].field == rows[j].field || rows[i].type == rows[j].type) return false;
    }
  }
  return true;
}

}  // namespace corvid::metrics
