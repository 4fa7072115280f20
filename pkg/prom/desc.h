#pragma once

#include <string>
#include <vector>

namespace corvid::prom {

// Metric types of the Prometheus data model; the numbers are the wire values.
enum class MetricType : int { Counter = 0, Gauge = 1, Summary = 2, Untyped = 3, Histogram = 4 };

// The description of a metric family: name, help text and variable label
// names, no constant labels. Immutable; it must outlive every gathering that
// uses it.
class Desc {
 public:
  Desc(std::string name, std::string help, std::vector<std::string> variableLabels)
      : name_(std::move(name)), help_(std::move(help)), labels_(std::move(variableLabels)) {}

  const std::string& Name() const { return name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return labels_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> labels_;
};

}  // namespace corvid::prom
