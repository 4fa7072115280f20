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

const lxc::CheckedNames* listContainers(prom::Sink& sink, lxc::Lxc& reader,
                                        std::string_view statName, ContainerWarnings& warnings,
                                        const std::source_location& caller, bool& ok) {
  using logger::Level;
  using logger::detail::Log;
  if (const utils::Error& err = reader.ListOnce(sink.Deadline())) {
    Log(Level::Warning, caller, "Listing the containers for the {} stat failed: {}", statName, err);
    ok = false;
  }
  const std::vector<std::string>& names = reader.GetContainerNameAll();
  if (names.empty()) {
    Log(Level::Warning, caller, "No container found");
    return nullptr;
  }
  Log(Level::Debug, caller, "Get container name all: {}", NameList{names});
  const lxc::CheckedNames& checked = reader.GetCheckedNames();
  for (std::string_view name : checked.unsafe) {
    if (!warnings.Allow()) continue;
    Log(Level::Warning, caller, "Skipping container {}: the name cannot be a cgroup directory",
        utils::Quote(name));
  }
  return &checked;
}

void ContainerWarnings::Finish() {
  if (unlogged_ == 0) return;
  logger::detail::Log(logger::Level::Warning, caller_,
                      "{} more warnings about single containers of the {} stat left unlogged",
                      unlogged_, statName_);
  unlogged_ = 0;
}

bool ContainerFiles::Read(std::string_view file, std::string_view& content) {
  using logger::Level;
  using logger::detail::Log;
  content = {};
  if (gone_ || !name_) return false;
  const utils::Error err = reader_.ReadFile(*name_, file, content);
  if (!err) return true;
  if (err.Message() == lxc::ErrContainerNotFound.Message()) {
    // The directory, not the file, is missing: one warning for the container.
    gone_ = true;
    failed_ = true;
    if (warnings_.Allow()) {
      Log(Level::Warning, caller_, "Get container {} {} stat failed: {}", Name(), group_, err);
    }
    return false;
  }
  if (err.Is(utils::ErrorCode::kNotFound)) {
    Log(Level::Debug, caller_, "Get container {} {} skipped: {}", Name(), file, err);
    return false;
  }
  Broken(file, err);
  return false;
}

void ContainerFiles::Broken(std::string_view file, const utils::Error& err) {
  failed_ = true;
  if (!warnings_.Allow()) return;
  logger::detail::Log(logger::Level::Warning, caller_, "Get container {} {} failed: {}", Name(),
                      file, err);
}

}  // namespace corvid::metrics
