#include "pkg/utils/error.h"

#include <string.h>

namespace corvid::utils {

std::string SystemReason(int errnum) {
  char buf[256];
  // The GNU strerror_r: it may give a static text instead of filling buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace corvid::utils
