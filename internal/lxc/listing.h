#pragma once

// Runs the container listing program and collects its output, bounded in
// time, with everything it starts ended before it returns.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The most output a listing may print: 2 MiB holds the names of a hundred
// thousand containers, far more than a host runs. More ends the run.
inline constexpr std::size_t kMaxListingOutput = std::size_t{2} << 20;

// Looks `command` up on PATH and runs it with the one argument "--running"
// in a process group of its own, collecting its standard output into `out`.
// The run ends at `deadline` or `timeout` after the start, whichever comes
// first, and when the process stops (utils::StopWaits); the whole group is
// then killed. Whatever the outcome, the group is killed before returning, so
// nothing the listing started outlives it, and the child is reaped. On
// failure `out` is empty and the error says why: the program is not on PATH,
// is there but cannot be run (the system's reason, naming the file: "start
// /usr/bin/lxc-ls: permission denied", or the interpreter of a script),
// "exit status N", "killed by signal SIGx", no exit in time, output still
// open after the exit, output over kMaxListingOutput ("lxc-ls: output over
// 2 MiB, killed"), or the stop. `out` never holds more than
// kMaxListingOutput + 1 bytes.
utils::Error RunListing(const std::string& command, std::chrono::milliseconds timeout,
                        utils::Deadline deadline, std::string& out);

// The same with the arguments `args` instead of "--running" alone: the
// listing of another lxcpath ("-P", PATH, "--running") and the asks for the
// containers' init processes ("-f", "-F", "NAME,PID", "--running"). The
// failures and their texts are those of RunListing.
utils::Error RunLxcTool(const std::string& command, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout, utils::Deadline deadline,
                        std::string& out);

}  // namespace corvid::lxc
