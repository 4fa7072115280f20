#pragma once

// Waiting on a socket with a deadline: the one blocking step under every read
// and write of the server, so that no client holds a thread longer than its
// time-outs allow.

#include <chrono>
#include <functional>

namespace corvid::web {

using Clock = std::chrono::steady_clock;

// The time `d` from now; no deadline (time_point::max()) for a zero `d`.
Clock::time_point After(std::chrono::milliseconds d);

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes; false then. A failing poll counts as ready, so that the read or
// write that follows reports the error.
bool WaitReady(int fd, short events, Clock::time_point deadline);

// Waits as WaitReady does for `fd` to take more of an answer; once it has
// waited `stallAfter` (when not zero) it calls `watch(true)` and, when the wait
// ends, `watch(false)`.
bool WaitWritable(int fd, Clock::time_point deadline, std::chrono::milliseconds stallAfter,
                  const std::function<void(bool)>& watch);

}  // namespace corvid::web
