/*
 * Tracks open sockets in a table keyed by descriptor, guarded by one mutex. A connection enters
 * through Admit, switches between idle and active in SetState, and leaves through Forget, which
 * alone closes it. Making room or closing down merely shuts a socket down, so its entry stays
 * until Forget is called. Close waits for the table to empty, woken by Forget.
 */
#include "pkg/web/connections.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace corvid::web {

Connections::Connections(const Limits& limits)
    : max_(limits.maxConnections), warn_(limits.warn), burstEnded_(limits.burstEnded) {}

bool Connections::Admit(int fd) {
  std::lock_guard lock(mu_);
  if (closed_ || !makeRoom()) return false;
  auto [it, added] = conns_.try_emplace(fd);
  // An entry marked closing has already left open_, so taking over its number counts it again.
  if (added || it->second.closing) ++open_;
  it->second = Conn{State::Idle, Clock::now(), false};
  return true;
}

bool Connections::SetState(int fd, State state) {
  bool burstOver = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto [it, added] = conns_.try_emplace(fd);
    if (added) ++open_;
    Conn& conn = it->second;
    if (state == State::Active && conn.closing) return false;
    // Repeating a state must not count a request twice in active_ or restart the idle time.
    if (conn.state == state) return true;
    conn.state = state;
    if (state == State::Active) {
      peakActive_ = std::max(peakActive_, ++active_);
      return true;
    }
    conn.idleSince = Clock::now();
    burstOver = endActive();
  }
  // Runs after the lock is released, so the hook may call back into this object.
  if (burstOver && burstEnded_) burstEnded_();
  return true;
}

void Connections::Forget(int fd) {
  bool burstOver = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      burstOver = it->second.state == State::Active && endActive();
      // makeRoom has already taken a closing connection out of the count.
      if (!it->second.closing) --open_;
      conns_.erase(it);
    }
    ::close(fd);
    changed_.notify_all();
  }
  if (burstOver && burstEnded_) burstEnded_();
}

utils::Error Connections::Close(Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  closed_ = true;
  // Active connections are left to finish their answer; with closed_ set, their next SetState
  // returns false.
  for (const auto& [fd, conn] : conns_) {
    if (conn.state == State::Idle) ::shutdown(fd, SHUT_RDWR);
  }
  // Waiting releases the mutex, which Forget needs to remove entries.
  if (!changed_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
    return utils::Error(utils::ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

bool Connections::makeRoom() {
  // Counted as they come and go: the scan below is only for a full house.
  if (max_ == 0 || open_ < max_) return true;
  int oldest = -1;
  Clock::time_point oldestSince = Clock::time_point::max();
  for (const auto& [fd, conn] : conns_) {
    if (!conn.closing && conn.state == State::Idle && conn.idleSince < oldestSince) {
      oldest = fd;
      oldestSince = conn.idleSince;
    }
  }
  if (oldest < 0) {
    warn(" connections open, every one busy: refusing new connections");
    return false;
  }
  // Its thread sees the end of input and closes it; the descriptor it holds
  // until then comes out of the reserve.
  ::shutdown(oldest, SHUT_RDWR);
  conns_[oldest].closing = true;
  --open_;
  warn(" connections open: closing the longest idle ones to make room");
  return true;
}

bool Connections::endActive() {
  // With two requests at once the peak is 2: the first to end leaves one active and returns false,
  // the second returns true. A lone request never counts as a burst.
  if (active_ == 0 || --active_ != 0 || peakActive_ <= 1) return false;
  peakActive_ = 0;
  return true;
}

// Runs with mu_ held by Admit, so the warn_ hook must not call back into this object.
void Connections::warn(const char* what) {
  if (!warn_) return;
  const auto now = Clock::now();
  if (now - lastWarning_ < std::chrono::seconds(10)) return;
  lastWarning_ = now;
  warn_(std::to_string(max_) + what);
}

// A limit of 1024 gives 1024 - 128 = 896, a limit of 200 gives 100, and even 0 gives 1.
std::size_t ConnectionsFor(std::size_t fileLimit) {
  // Below the reserve, keep half the descriptors for connections.
  const std::size_t room = fileLimit > 2 * kFileReserve ? fileLimit - kFileReserve : fileLimit / 2;
  return std::max<std::size_t>(1, std::min(room, kMaxConnections));
}

}  // namespace corvid::web
