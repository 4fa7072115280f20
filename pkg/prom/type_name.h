#pragma once

#include <string_view>

#include "pkg/prom/desc.h"

namespace corvid::prom {

// The lower-case name of a metric type, as the text format's TYPE line has it.
constexpr std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Untyped:
      return "untyped";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace corvid::prom
