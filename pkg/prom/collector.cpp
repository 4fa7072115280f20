#include "pkg/prom/collector.h"

#include <fmt/format.h>

#include "pkg/prom/sample_buffer.h"
#include "pkg/utils/text.h"

namespace corvid::prom {

void Sink::Add(const Desc& desc, MetricType type, std::span<const std::string_view> labelValues,
               double value) {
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
      utils::AppendQuoted(msg, v);
      msg += " is not valid UTF-8";
      buffer_.AddError(std::move(msg));
      return;
    }
  }
  // A constant sample carries one value; summaries and histograms need more.
  if (type != MetricType::Counter && type != MetricType::Gauge && type != MetricType::Untyped) {
    std::string msg = "metric ";
    utils::AppendQuoted(msg, desc.Name());
    msg += ": a constant sample can only be a counter, a gauge or untyped";
    buffer_.AddError(std::move(msg));
    return;
  }
  buffer_.Push(desc, type, labelValues, value);
}

void Sink::Fail(utils::Error err) {
  if (err) buffer_.AddError(err.Message());
}

}  // namespace corvid::prom
