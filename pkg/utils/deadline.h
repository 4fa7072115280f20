#pragma once

// The time by which the work done for one request must end, passed down as a
// value to whatever waits for it, and the process-wide stop that ends every
// such wait.

#include <chrono>

namespace corvid::utils {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// No deadline: work may take as long as it takes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// Ends the waits of every request: from now on StopFd() is readable and
// Stopping() is true. Called once, when the process stops serving.
void StopWaits();
bool Stopping();
// A descriptor that turns readable once StopWaits() was called; poll it
// beside what a wait watches. -1 when none could be made (Stopping() still
// tells).
int StopFd();

}  // namespace corvid::utils
