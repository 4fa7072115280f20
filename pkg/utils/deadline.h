#pragma once

// The time by which the work done for one request must end, carried by the
// thread that does it, and the process-wide stop that ends every such wait.

#include <chrono>

namespace corvid::utils {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// No deadline: work may take as long as it takes.
inline constexpr Deadline kNoDeadline = Deadline::max();

// The deadline of the request this thread works for; kNoDeadline when none
// is set.
Deadline CurrentDeadline();

// Sets this thread's deadline for the scope's lifetime and restores the one
// before it afterwards. A thread that works for a request on another's
// behalf takes the other's CurrentDeadline() into a scope of its own.
class DeadlineScope {
 public:
  explicit DeadlineScope(Deadline deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Deadline previous_;
};

// Ends the waits of every request: from now on StopFd() is readable and
// Stopping() is true. Called once, when the process stops serving.
void StopWaits();
bool Stopping();
// A descriptor that turns readable once StopWaits() was called; poll it
// beside what a wait watches. -1 when none could be made (Stopping() still
// tells).
int StopFd();

}  // namespace corvid::utils
