/*
 * Handles the statistics values that the header's inline plain-counter path turns down, mapping
 * each outcome of the shared float reader to success or an error that quotes the text.
 */
#include "internal/lxc/statline.h"

#include "pkg/utils/text.h"

namespace corvid::lxc {

utils::Error parseOtherFloat64(std::string_view text, double& out) {
  out = 0;
  switch (utils::ReadFloat(text, utils::FloatForms{.hexadecimal = true, .signedNaN = false}, out)) {
    case utils::FloatRead::kOk:
      return {};
    case utils::FloatRead::kOutOfRange:
      return utils::Error("parse float " + utils::Quote(text) + ": value out of range");
    case utils::FloatRead::kInvalidSyntax:
      break;
  }
  return utils::Error("parse float " + utils::Quote(text) + ": invalid syntax");
}

}  // namespace corvid::lxc
