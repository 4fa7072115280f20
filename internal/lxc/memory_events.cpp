#include "internal/lxc/memory_events.h"

#include <algorithm>

#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid memory.events format");
const utils::Error kErrLineFormat("invalid memory.events line format");

// The kernel's keys are lower-case words; anything outside this set could
// not be a label value worth showing (and invalid UTF-8 would fail the
// whole scrape).
bool validKey(std::string_view key) {
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || utils::IsDigit(c) ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return !key.empty();
}

utils::Error parseEvents(std::string_view text, std::vector<MemoryEvent>& out) {
  text = utils::TrimSpace(text);
  if (text.empty()) return kErrFormat;
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::string_view line = statline::nextLine(text, pos);
    std::string_view key, value;
    if (utils::TrimSpace(line).empty()) continue;
    if (!statline::splitKeyValue(line, key, value) || !validKey(key)) return kErrLineFormat;
    double count = 0;
    if (auto err = parseFloat64(value, count)) return err;
    out.push_back(MemoryEvent{key, count});
  }
  // Stable, so that of two lines with one key the first stays in front.
  std::stable_sort(out.begin(), out.end(),
                   [](const MemoryEvent& a, const MemoryEvent& b) { return a.Key < b.Key; });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const MemoryEvent& a, const MemoryEvent& b) { return a.Key == b.Key; }),
            out.end());
  return {};
}

}  // namespace

utils::Error parseMemoryEvents(std::string_view text, std::vector<MemoryEvent>& out) {
  out.clear();
  if (auto err = parseEvents(text, out)) {
    out.clear();
    return err;
  }
  return {};
}

}  // namespace corvid::lxc
