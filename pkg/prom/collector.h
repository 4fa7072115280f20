#pragma once

#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "pkg/prom/desc.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::prom {

class SampleBuffer;  // sample_buffer.h

// Where a collector puts its samples during one gathering. Each collector run
// gets a sink of its own, so a sink is never used by two threads at once.
class Sink {
 public:
  explicit Sink(SampleBuffer& buffer, utils::Deadline deadline = utils::kNoDeadline)
      : buffer_(buffer), deadline_(deadline) {}

  // The time by which the gathering must end: whatever the collector waits
  // for (a child process, say) ends by then.
  utils::Deadline Deadline() const { return deadline_; }

  // Adds a constant sample: `desc`, one label value per variable label in
  // order, the value, no timestamp. A sample with the wrong number of label
  // values or a label value that is not valid UTF-8 is refused; a refusal
  // makes the gathering fail.
  void Add(const Desc& desc, MetricType type, std::span<const std::string_view> labelValues,
           double value);
  void Gauge(const Desc& desc, std::initializer_list<std::string_view> labelValues,
             double value) {
    Add(desc, MetricType::Gauge, {labelValues.begin(), labelValues.size()}, value);
  }
  // Adds one sample per row i, as Add does, with the label values `shared`
  // followed by rowValues[i] and the value values[i]; the shared values are
  // checked and stored once for all rows. The texts that `rowValues` views
  // must stay unchanged until the collector returns: a later call whose row
  // values view the same texts reuses what the first one checked and stored.
  void AddRows(const Desc& desc, MetricType type, std::span<const std::string_view> shared,
               std::span<const std::string_view> rowValues, std::span<const double> values);
  // Reports a failure of the collector; the gathering fails with it.
  void Fail(utils::Error err);

 private:
  SampleBuffer& buffer_;
  utils::Deadline deadline_;
};

// Something that yields samples on every gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the descriptions this collector promises to `out`. A collector
  // that announces none (the default) is registered without any check and
  // reserves no metric names.
  virtual void Describe(std::vector<const Desc*>& out) const { (void)out; }
  virtual void Collect(Sink& sink) = 0;
};

}  // namespace corvid::prom
