#pragma once

// Readers and writers of the human forms of numbers, durations and byte sizes
// that operators type on the command line and in the configuration file.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::utils {

// Reads a decimal floating-point number: optional sign, digits with an
// optional fraction and exponent, or inf, infinity and nan in any case. The
// whole text must be the number. Too large a magnitude is an error; a value
// too small to represent reads as zero.
Error ParseFloat(std::string_view text, double& value);

// Reads one or more decimal numbers, each with an optional fraction and a unit
// among ns, us, µs, μs, ms, s, m and h, written together ("1h30m", "1.5s"),
// with an optional leading sign. "0" alone needs no unit. A result beyond the
// range of nanoseconds in 64 bits is an error.
Error ParseDuration(std::string_view text, std::chrono::nanoseconds& value);

// Writes a duration in hours, minutes and seconds, leaving out leading zero
// units and giving seconds a decimal fraction when needed ("1h0m0s", "1m30s",
// "1.5s"). Below one second it uses the largest of ms, µs and ns that keeps the
// number at least 1 ("500ms", "1.5µs"). Zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds value);

// Reads a byte size: a number (digits, "." and "," with the commas dropped)
// followed by an optional unit among b, k/kb ... e/eb (powers of 1000) and
// ki/kib ... ei/eib (powers of 1024), in any case and with blanks allowed
// around it. The size is cut to whole bytes and must stay below 2^64.
Error ParseBytes(std::string_view text, std::uint64_t& bytes);

}  // namespace corvid::utils
