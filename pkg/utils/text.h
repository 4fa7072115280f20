#pragma once

// UTF-8 decoding and the quoted form of a text in error and log messages.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvid::utils {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at s[i], with
// its code point in `cp`; 0 when the bytes there are not one (stray
// continuation byte, overlong form, surrogate, beyond U+10FFFF, cut short).
// `i` must be below s.size().
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// True when all of `s` is well-formed UTF-8.
bool ValidUtf8(std::string_view s);

// True when `s` holds a control character: a byte below 0x20, 0x7F, or a
// well-formed C1 control U+0080 to U+009F. Such text written raw could move
// the cursor or recolour a terminal that shows it.
bool HasControlCharacter(std::string_view s);

// Appends `s` quoted as a value inside a message (an error text, a usage
// line): between double quotes, backslash and double quote get a backslash,
// line feed, tab and carriage return become \n, \t and \r, other control
// bytes, 0x7F and bytes that are not UTF-8 become \xNN (lower-case hex), the
// C1 controls become \u0080 to \u009f, and everything else stays as it is.
// Odd input cannot break the line or the quotes of the message it stands in.
void AppendMessageQuoted(std::string& out, std::string_view s);

// `s` in the form AppendMessageQuoted writes.
std::string Quote(std::string_view s);

}  // namespace corvid::utils
