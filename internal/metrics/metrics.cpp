#include "internal/metrics/metrics.h"

namespace corvid::metrics {

baseMetrics NewMetrics(std::string name, std::string help, std::vector<std::string> labels) {
  return baseMetrics(std::move(name), std::move(help), std::move(labels));
}

bool ContainerWarnings::Allow() {
  if (logged_ < kMaxContainerWarnings) {
    ++logged_;
    return true;
  }
  ++unlogged_;
  return false;
}

void ContainerWarnings::Finish() {
  if (unlogged_ == 0) return;
  logger::detail::Log(logger::Level::Warning, caller_,
                      "{} more warnings about single containers of the {} stat left unlogged",
                      unlogged_, statName_);
  unlogged_ = 0;
}

}  // namespace corvid::metrics
