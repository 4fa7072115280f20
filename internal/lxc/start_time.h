#pragma once

// When a process started, in seconds since the Unix epoch: the boot time
// ("btime" of /proc/stat, whole seconds) plus the process's start time
// after boot (field 22 of /proc/PID/stat, in clock ticks).

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/lxc/process_dir.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The "btime SECONDS" line of a /proc/stat text. Fails with "no btime line"
// or "invalid btime line".
utils::Error parseBootTime(std::string_view procStat, std::uint64_t& btime);

// Field 22, starttime, of a /proc/PID/stat text, in clock ticks after boot.
// Field 2 is the command name in parentheses, which may itself hold spaces
// and parentheses, so the fields are counted from the last ")". Fails with
// "invalid stat format".
utils::Error parseStartTicks(std::string_view pidStat, std::uint64_t& ticks);

// btime + ticks / ticksPerSecond (sysconf(_SC_CLK_TCK)).
double StartTimeSeconds(std::uint64_t btime, std::uint64_t ticks, long ticksPerSecond);

// Reads btime from "stat" of the open /proc directory `procRoot` (path
// `procRootPath`; `procIsKernel` as for OpenProcessDir): once per gathering.
utils::Error ReadBootTime(int procRoot, bool procIsKernel, const std::string& procRootPath,
                          std::string& buffer, std::uint64_t& btime);

// Reads the process's start ticks from its "stat". Code kNotFound when the
// process has exited.
utils::Error ReadStartTicks(const ProcessDir& process, std::string& buffer, std::uint64_t& ticks);

}  // namespace corvid::lxc
