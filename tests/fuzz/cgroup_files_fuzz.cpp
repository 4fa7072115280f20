// The parsers of the one-value, pressure and memory.events files: whatever
// the text, a failure leaves nothing behind, and what a success gives agrees
// with the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/lxc/limits.h"
#include "internal/lxc/memory_events.h"
#include "internal/lxc/pressure.h"
#include "pkg/utils/ascii.h"
#include "tests/fuzz/fuzz_util.h"

using namespace corvid::lxc;

namespace {

// Feeds one input to the parsers and aborts through fuzz::check at the first broken rule. The
// entry point views the bytes as text, without copying, and passes that view to three checks that
// share no state. Each check fills its outputs beforehand with values such as -1 or a stale event,
// so an output that a parser leaves untouched is noticed.
void checkValueAndLimit(std::string_view text) {
  double value = -1;
  const corvid::utils::Error valueErr = parseValue(text, value);
  if (valueErr) fuzz::check(value == 0, "parseValue failure left a value");

  std::optional<double> limit = -1;
  const corvid::utils::Error limitErr = parseLimit(text, limit);
  if (limitErr) fuzz::check(!limit, "parseLimit failure left a value");
  if (!limitErr && !limit) {
    fuzz::check(corvid::utils::TrimSpace(text) == "max", "no limit without \"max\"");
  }
  // A number is read alike as a value and as a limit.
  if (!valueErr) {
    // sameValue compares bits, so 0 and -0 count as different while two NaNs agree. The reverse is
    // not asked for, since "max" is a limit without a number.
    fuzz::check(!limitErr && limit && fuzz::sameValue(*limit, value), "value and limit differ");
  }

  std::optional<double> cores = -1;
  const corvid::utils::Error maxErr = parseCPUMax(text, cores);
  if (maxErr) fuzz::check(!cores, "parseCPUMax failure left a value");
  if (!maxErr) {
    const std::vector<std::string> fields = fuzz::fields(text);
    fuzz::check(fields.size() == 2, "cpu.max of other than two fields");
    // "max 100000" must give no cores and "50000 100000" must give some. The check above aborts on
    // an empty list, so fields[0] exists here.
    fuzz::check(cores.has_value() == (fields[0] != "max"), "quota \"max\" mixed up");
  }
}

void checkPressure(std::string_view text) {
  PressureStat p{-1, -1, true};
  if (parsePressure(text, p)) {
    fuzz::check(p.Some == 0 && p.Full == 0 && !p.HasFull, "parsePressure failure left values");
    return;
  }
  fuzz::check(text.find("some") != std::string_view::npos, "pressure without a some line");
  // Without a full line the total must be 0, so the -1 set above may not survive a success either.
  fuzz::check(p.HasFull || p.Full == 0, "full total without a full line");
}

void checkEvents(std::string_view text) {
  std::vector<MemoryEvent> events = {{"stale", -1}};
  if (parseMemoryEvents(text, events)) {
    fuzz::check(events.empty(), "parseMemoryEvents failure left events");
    return;
  }
  fuzz::check(!events.empty(), "events of a text without lines");
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string_view key = events[i].Key;
    fuzz::check(!key.empty(), "empty event key");
    // Keys are views into the text, not copies, so the text must outlive the events.
    fuzz::check(key.data() >= text.data() && key.data() + key.size() <= text.data() + text.size(),
                "event key outside the text");
    // The strict comparison of neighbours rejects equal keys as well as unsorted ones.
    if (i > 0) fuzz::check(events[i - 1].Key < key, "event keys not sorted or not unique");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkValueAndLimit(text);
  checkPressure(text);
  checkEvents(text);
  return 0;
}
