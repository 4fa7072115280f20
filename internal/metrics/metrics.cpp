/*
 * Builds a metric family's description from its name, help text and label names.
 */
#include "internal/metrics/metrics.h"

namespace corvid::metrics {

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  return baseMetrics(std::move(name), std::move(help), std::move(labels));
}

}  // namespace corvid::metrics
