#include "internal/metrics/metrics.h"

#include <unordered_set>

#include "pkg/utils/text.h"

namespace corvid::metrics {

baseMetrics::baseMetrics(std::string name, std::string help, std::vector<std::string> labels)
    : labels_(labels), desc_(std::move(name), std::move(help), std::move(labels)) {}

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

std::vector<std::string_view> namesToCollect(const std::vector<std::string>& names,
                                             const std::source_location& caller,
                                             ContainerWarnings* warnings) {
  std::vector<std::string_view> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    if (!lxc::IsSafeContainerName(name)) {
      if (warnings != nullptr && !warnings->Allow()) continue;
      logger::detail::Log(logger::Level::Warning, caller,
                          "Skipping container {}: the name cannot be a cgroup directory",
                          utils::Quote(name));
      continue;
    }
    out.push_back(name);
  }
  // Listings rarely repeat a name: check cheaply before filtering.
  std::vector<std::string_view> sorted = out;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return out;

  std::unordered_set<std::string_view> seen;
  std::erase_if(out, [&](std::string_view name) { return !seen.insert(name).second; });
  return out;
}

}  // namespace corvid::metrics
