/*
 * Reads the "some" and "full" totals from pressure text, one line each, passing over the other
 * fields and any other line. Values gather in a local record that reaches the caller only after
 * the whole text has parsed, so a failure leaves the caller's record in its default state.
 */
#include "internal/lxc/pressure.h"

#include "internal/lxc/statline.h"
#include "pkg/utils/ascii.h"

namespace corvid::lxc {
namespace {

const utils::Error kErrFormat("invalid pressure format");
const utils::Error kErrLineFormat("invalid pressure line format");

constexpr std::string_view kTotal = "total=";

// The value of the first "total=" field of `line` after `pos`; false when
// there is none.
bool findTotal(std::string_view line, std::size_t pos, std::string_view& value) {
  for (;;) {
    const std::string_view field = statline::nextField(line, pos);
    if (field.empty()) return false;
    // substr stops at the field's end, so a field shorter than the prefix just compares unequal.
    if (field.substr(0, kTotal.size()) == kTotal) {
      value = field.substr(kTotal.size());
      return true;
    }
  }
}

}  // namespace

utils::Error parsePressure(std::string_view text, PressureStat& out) {
  out = PressureStat{};
  PressureStat stat;
  bool hasSome = false;
  text = utils::TrimSpace(text);
  for (std::size_t pos = 0; pos <= text.size();) {
    const std::string_view line = statline::nextLine(text, pos);
    std::size_t fieldPos = 0;
    const std::string_view word = statline::nextField(line, fieldPos);
    const bool some = word == "some";
    if (!some && word != "full") continue;
    // The first line of each word counts; a repeat is skipped before its total is looked at, so
    // even a malformed one does no harm.
    if (some ? hasSome : stat.HasFull) continue;
    std::string_view value;
    if (!findTotal(line, fieldPos, value)) return kErrLineFormat;
    double total = 0;
    if (auto err = parseFloat64(value, total)) return err;
    if (some) {
      stat.Some = total;
      hasSome = true;
    } else {
      stat.Full = total;
      stat.HasFull = true;
    }
  }
  // "full" may be absent, which HasFull tells apart from a total of 0, but "some" is required.
  if (!hasSome) return kErrFormat;
  out = stat;
  return {};
}

}  // namespace corvid::lxc
