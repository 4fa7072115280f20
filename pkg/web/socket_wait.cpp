/*
 * Waits with poll() until a socket is ready or a deadline passes. Clock::time_point::max() means
 * no deadline: After gives it for a limit of zero or less, and pollTimeout turns it into an
 * endless wait. WaitWritable splits its wait in two to report a stall in between.
 */
#include "pkg/web/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace corvid::web {
namespace {

// Milliseconds for poll() until `deadline`, -1 when there is none.
int pollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  // Rounded up, so 0.3 ms left waits 1 ms rather than ending early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

Clock::time_point After(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, pollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

bool WaitWritable(int fd, Clock::time_point deadline, std::chrono::milliseconds stallAfter,
                  const std::function<void(bool)>& watch) {
  if (!watch || stallAfter.count() <= 0) return WaitReady(fd, POLLOUT, deadline);
  const Clock::time_point stallAt = Clock::now() + stallAfter;
  if (WaitReady(fd, POLLOUT, std::min(deadline, stallAt))) return true;
  // When the deadline comes before the stall point, the wait ends without calling watch.
  if (Clock::now() >= deadline) return false;
  watch(true);
  const bool ready = WaitReady(fd, POLLOUT, deadline);
  watch(false);
  return ready;
}

}  // namespace corvid::web
