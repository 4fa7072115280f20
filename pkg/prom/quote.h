#pragma once

#include <string>
#include <string_view>

namespace corvid::prom {

// True when `s` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s);

// Appends `s` between double quotes for an error text: backslash, quote and
// control characters escaped, bytes that are not UTF-8 written as \xNN.
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace corvid::prom
