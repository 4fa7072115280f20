#pragma once

namespace corvid::logger {

// True for the code points a quoted console value shows as they are: ASCII
// 0x20 to 0x7E, and from U+0080 on the letters, marks, numbers, punctuation
// and symbols. Everything else is written as an escape.
bool IsPrintable(char32_t cp);

}  // namespace corvid::logger
