/*
 * Registers, while static objects are initialised, a gauge without labels, so that each Collect
 * gives exactly one sample.
 */
#include "internal/metrics/status.h"

namespace corvid::metrics {

std::shared_ptr<Status> NewStatus(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return std::make_shared<Status>(NewMetrics(std::move(name), std::move(help), std::move(labels)));
}

namespace {
const bool registered =
    (exporter::Register(NewStatus("exporter_status", "exporter status", {})), true);
}  // namespace

}  // namespace corvid::metrics
