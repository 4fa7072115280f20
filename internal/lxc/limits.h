#pragma once

// The one-value files of a cgroup v2 directory: current amounts
// (memory.current, pids.current, cpu.weight, ...), limits that may read "max"
// (memory.max, memory.high, memory.swap.max, pids.max), cpu.max and io.max.

#include <optional>
#include <string_view>
#include <vector>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The number a one-value file holds: the trimmed text must be exactly one
// field, converted as the statistics values are (parseFloat64). Fails with
// "invalid value format" for no field or several, or with the conversion's
// error; `out` is then 0.
utils::Error parseValue(std::string_view text, double& out);

// A limit file: "max" (no limit) gives an empty `out`, a number gives that
// number. Fails as parseValue does, leaving `out` empty.
utils::Error parseLimit(std::string_view text, std::optional<double>& out);

// cpu.max, "QUOTA PERIOD" in microseconds, QUOTA being "max" when the CPU
// time is not limited. Gives QUOTA / PERIOD, the number of CPUs the cgroup
// may keep busy, or an empty `out` for "max". Fails with "invalid cpu.max
// format" unless the file holds exactly two fields and a PERIOD above 0, or
// with the conversion's error; `out` is then empty.
utils::Error parseCPUMax(std::string_view text, std::optional<double>& out);

// The limits of one device in io.max: bytes and operations per second, each
// empty when "max" (or not written).
struct IoMax {
  std::string_view device;  // "MAJ:MIN", viewing the parsed text
  std::optional<double> Rbps, Wbps, Riops, Wiops;
};

// io.max, one line per device that has a limit: "MAJ:MIN rbps=N wbps=max
// riops=max wiops=N". Keys other than the four are skipped. Fails with
// "invalid io.max format" for a line whose first field is a pair or a field
// that is not key=value, or with the conversion's error for a value that is
// neither a number nor "max"; `out` is then empty. An empty file (no limit
// set) gives no device.
utils::Error parseIoMax(std::string_view text, std::vector<IoMax>& out);

}  // namespace corvid::lxc
