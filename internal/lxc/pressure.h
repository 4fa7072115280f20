#pragma once

// The pressure stall files of a cgroup v2 directory (cpu.pressure,
// memory.pressure, io.pressure), one shape for all three:
//
//   some avg10=0.00 avg60=0.00 avg300=0.00 total=12345
//   full avg10=0.00 avg60=0.00 avg300=0.00 total=678
//
// `total` is the time in microseconds during which some (or all) of the
// cgroup's tasks were stalled on the resource.

#include <string_view>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The two totals of a pressure file, in microseconds. Kernels before 5.13
// write no `full` line for cpu.pressure: HasFull is then false and Full 0.
struct PressureStat {
  double Some = 0;
  double Full = 0;
  bool HasFull = false;
};

// Fills `out` from the text of a pressure file. The lines are the trimmed
// text split at line feeds; lines headed by another word than "some" or
// "full" are skipped, and the first line of each word counts. Such a line
// must hold a "total=" field, whose value is converted as the statistics
// values are; the avg fields are not looked at. Fails with "invalid
// pressure format" without a `some` line, with "invalid pressure line
// format" for a some or full line without total, or with the conversion's
// error; `out` is then the all-zero record.
utils::Error parsePressure(std::string_view text, PressureStat& out);

}  // namespace corvid::lxc
