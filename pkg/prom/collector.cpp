/*
 * Checks samples on their way into the run's buffer, and records each refusal there as an error
 * text instead of returning it. A refusal does not stop the collector: later samples are still
 * taken, and the stored errors fail the gathering when the families are built.
 */
#include "pkg/prom/collector.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/prom/sample_buffer.h"
#include "pkg/utils/text.h"

namespace corvid::prom {

namespace {

// A constant sample carries one value; summaries and histograms need more.
bool constantType(MetricType type) {
  return type == MetricType::Counter || type == MetricType::Gauge || type == MetricType::Untyped;
}

bool allValidUtf8(std::span<const std::string_view> values) {
  for (std::string_view v : values) {
    if (!utils::ValidUtf8(v)) return false;
  }
  return true;
}

}  // namespace

void Sink::Add(const Desc& desc, MetricType type, std::span<const std::string_view> labelValues,
               double value) {
  // The checks go count, encoding, type; the first to fail is the only one reported for this
  // sample.
  const size_t want = desc.VariableLabels().size();
  if (labelValues.size() != want) {
    buffer_.AddError(
        fmt::format("inconsistent label cardinality: expected {} label values but got {}", want,
                    labelValues.size()));
    return;
  }
  for (std::string_view v : labelValues) {
    if (!utils::ValidUtf8(v)) {
      std::string msg = "label value ";
      utils::AppendMessageQuoted(msg, v);
      msg += " is not valid UTF-8";
      buffer_.AddError(std::move(msg));
      return;
    }
  }
  if (!constantType(type)) {
    std::string msg = "metric ";
    utils::AppendMessageQuoted(msg, desc.Name());
    msg += ": a constant sample can only be a counter, a gauge or untyped";
    buffer_.AddError(std::move(msg));
    return;
  }
  buffer_.Push(desc, type, labelValues, value);
}

void Sink::AddRows(const Desc& desc, MetricType type, std::span<const std::string_view> shared,
                   std::span<const std::string_view> rowValues, std::span<const double> values) {
  // The shorter span decides: 3 row values with 2 values give 2 rows, and the third is dropped
  // without an error.
  const size_t rows = std::min(rowValues.size(), values.size());
  // Adding 1 on the left avoids 0 - 1 wrapping around for a description without labels.
  if (shared.size() + 1 == desc.VariableLabels().size() && constantType(type) &&
      allValidUtf8(shared) &&
      (buffer_.KnownRows(rowValues.first(rows)) || allValidUtf8(rowValues.first(rows)))) {
    buffer_.PushRows(desc, type, shared, rowValues.first(rows), values.first(rows));
    return;
  }
  // Something is refused: let Add tell each row's failure as it would.
  std::vector<std::string_view> labelValues(shared.begin(), shared.end());
  // One slot after the shared values, overwritten for each row; rows that pass are still stored
  // when others are refused.
  labelValues.emplace_back();
  for (size_t i = 0; i < rows; ++i) {
    labelValues.back() = rowValues[i];
    Add(desc, type, labelValues, values[i]);
  }
}

void Sink::Fail(utils::Error err) {
  // An empty error adds nothing, so a successful result may be passed in as well.
  if (err) buffer_.AddError(err.Message());
}

}  // namespace corvid::prom
