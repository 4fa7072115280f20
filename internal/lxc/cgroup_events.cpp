/*
 * Walks the text line by line, points at the flag and value of whichever known key the line starts
 * with, and converts only those lines. The outer function clears the record before the parse and
 * again after an error, so a half-filled one is not handed out.
 */
#include "internal/lxc/cgroup_events.h"

#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrLineFormat("invalid cgroup.events line format");

utils::Error parseEvents(std::string_view text, CgroupEvents& out) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::string_view line = statline::nextLine(text, pos);
    std::size_t fieldPos = 0;
    const std::string_view key = statline::nextField(line, fieldPos);
    bool* has = nullptr;
    double* value = nullptr;
    if (key == "populated") {
      has = &out.HasPopulated;
      value = &out.Populated;
    } else if (key == "frozen") {
      has = &out.HasFrozen;
      value = &out.Frozen;
    } else {
      continue;
    }
    std::string_view k, v;
    if (!statline::splitKeyValue(line, k, v)) return kErrLineFormat;
    double parsed = 0;
    if (auto err = parseFloat64(v, parsed)) return err;
    // A repeat is dropped only after its value converted, so a malformed duplicate still fails the
    // text.
    if (*has) continue;
    *has = true;
    *value = parsed;
  }
  return {};
}

}  // namespace

utils::Error parseCgroupEvents(std::string_view text, CgroupEvents& out) {
  out = CgroupEvents{};
  if (auto err = parseEvents(text, out)) {
    out = CgroupEvents{};
    return err;
  }
  return {};
}

}  // namespace corvid::lxc
