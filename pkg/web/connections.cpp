/*
 * Tracks open connections by descriptor and shuts down old ones to let new ones in. Admit files a
 * connection by age, overall and by address; SetState renews its place after an answer, and Forget
 * removes and closes it. Eviction only shuts the socket down: the entry leaves the orders at once
 * but stays in conns_, counted in closing_, until Forget. mu_ guards this state, the private
 * methods expect it held, and burstEnded_ runs after it is released.
 */
#include "pkg/web/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace corvid::web {
namespace {

// Zero means no bound per address; a share of 100 or more could never bind before the total does.
// Otherwise the result is at least 1: 25 percent of 4096 is 1024, but of 3 it would round down to
// 0 and shut everyone out.
std::size_t perAddressFor(std::size_t max, unsigned sharePercent) {
  if (max == 0 || sharePercent == 0 || sharePercent >= 100) return 0;
  return std::max<std::size_t>(1, max * sharePercent / 100);
}

}  // namespace

Connections::Connections(const Limits& limits)
    : max_(limits.maxConnections),
      perAddress_(perAddressFor(limits.maxConnections, limits.addressSharePercent)),
      warn_(limits.warn),
      burstEnded_(limits.burstEnded) {}

bool Connections::Admit(int fd, const std::string& address) {
  std::lock_guard lock(mu_);
  if (closed_ || !makeRoom(address)) return false;
  auto [it, added] = conns_.try_emplace(fd);
  if (!added) {
    // Known already only when a caller set its state before admitting it.
    if (it->second.state == State::Active) endActive();
    if (it->second.closing) {
      --closing_;
    } else {
      // Must precede the assignment below: the old `since` and address are the keys under which
      // the entry is filed.
      unorder(fd, it->second);
    }
  }
  it->second = Conn{State::Idle, ++ticks_, address, false};
  order(fd, it->second);
  return true;
}

// Going active leaves `since` alone, so a connection whose answer never ends keeps ageing towards
// eviction. Repeating the current state changes nothing, not even the age.
bool Connections::SetState(int fd, State state) {
  bool burstOver = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto [it, added] = conns_.try_emplace(fd);
    Conn& conn = it->second;
    if (added) {
      conn.since = ++ticks_;
      // Filed under the empty address until Admit supplies the real one.
      order(fd, conn);
    }
    if (conn.closing) return false;
    if (conn.state == state) return true;
    conn.state = state;
    if (state == State::Active) {
      peakActive_ = std::max(peakActive_, ++active_);
      return true;
    }
    // An answer finished: the slot is held anew from now.
    unorder(fd, conn);
    conn.since = ++ticks_;
    order(fd, conn);
    burstOver = endActive();
  }
  // Called with the lock released, so the hook may use this object.
  if (burstOver && burstEnded_) burstEnded_();
  return true;
}

void Connections::Stalled(int fd, bool stalled) {
  std::lock_guard lock(mu_);
  const auto it = conns_.find(fd);
  if (it == conns_.end() || it->second.closing) return;
  Conn& conn = it->second;
  if (!stalled) {
    if (conn.stalledAt != 0) stalled_.erase({conn.stalledAt, fd});
    conn.stalledAt = 0;
    return;
  }
  // A repeated report keeps the first tick, so the wait is measured from when the stall began.
  if (conn.stalledAt != 0) return;
  conn.stalledAt = ++ticks_;
  stalled_.emplace(conn.stalledAt, fd);
  if (stalled_.size() <= kMaxStalled) return;
  // The newcomer has the highest tick and the set holds more than one, so an earlier stall is the
  // one cut.
  evict(stalled_);
  warn(" connections open: more than " + std::to_string(kMaxStalled) +
       " answers wait for their clients, closing the one stalled longest");
}

void Connections::Forget(int fd) {
  bool burstOver = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      burstOver = it->second.state == State::Active && endActive();
      if (it->second.closing) {
        --closing_;
      } else {
        unorder(fd, it->second);
      }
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
  for (const auto& [fd, conn] : conns_) {
    // Active connections may finish their answers; SetState then returns false because closed_ is
    // set. That flag stays set even if the wait times out.
    if (conn.state == State::Idle) ::shutdown(fd, SHUT_RDWR);
  }
  if (!changed_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
    return utils::Error(utils::ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

bool Connections::makeRoom(const std::string& address) {
  // Counted as they come and go: nothing to choose below the bounds.
  const auto same = byAddr_.find(address);
  // A full address is at least 1 entry long, as perAddress_ is not 0 here, so evict has something
  // to pick.
  const bool addressFull =
      perAddress_ != 0 && same != byAddr_.end() && same->second.size() >= perAddress_;
  const bool allFull = max_ != 0 && all_.size() >= max_;
  if (!addressFull && !allFull) return true;
  // A connection shut down keeps its descriptor until its thread ends it;
  // that comes out of the reserve, which must not run dry.
  if (closing_ >= kMaxClosing) {
    warn(" connections open, too many still closing: refusing new connections");
    return false;
  }
  if (addressFull) {
    // Also enough when the total is full: the evicted connection leaves all_ as well.
    evict(same->second);
    warn(" connections open: one address at its share of " + std::to_string(perAddress_) +
         ", closing its oldest unfinished ones to make room");
    return true;
  }
  evict(all_);
  warn(" connections open: closing the oldest unfinished ones to make room");
  return true;
}

// `order` must not be empty. It may be a set inside byAddr_ that unorder destroys once its last
// entry goes, so the descriptor is copied out first and `order` is not touched afterwards.
void Connections::evict(const Order& order) {
  const int fd = order.begin()->second;
  Conn& conn = conns_[fd];
  // Its thread sees the end of input, or its write fails, and forgets it.
  ::shutdown(fd, SHUT_RDWR);
  unorder(fd, conn);
  conn.closing = true;
  ++closing_;
}

void Connections::order(int fd, const Conn& conn) {
  all_.emplace(conn.since, fd);
  byAddr_[conn.address].emplace(conn.since, fd);
}

// Needs `since` and the address unchanged since order() filed them.
void Connections::unorder(int fd, Conn& conn) {
  all_.erase({conn.since, fd});
  if (conn.stalledAt != 0) stalled_.erase({conn.stalledAt, fd});
  conn.stalledAt = 0;
  const auto it = byAddr_.find(conn.address);
  if (it == byAddr_.end()) return;
  it->second.erase({conn.since, fd});
  // Dropping empty sets keeps the map from growing with every address ever seen.
  if (it->second.empty()) byAddr_.erase(it);
}

// Two overlapping requests raise the peak to 2; the first to end leaves one active and gives
// false, the second gives true and resets the peak. Requests that never overlap keep it at 1 and
// give false.
bool Connections::endActive() {
  if (active_ == 0 || --active_ != 0 || peakActive_ <= 1) return false;
  peakActive_ = 0;
  return true;
}

// All warnings share one timer, and one that comes too soon is dropped, not delayed. The hook runs
// with mu_ held, so it must not call back into this object.
void Connections::warn(const std::string& what) {
  if (!warn_) return;
  const auto now = Clock::now();
  if (now - lastWarning_ < std::chrono::seconds(10)) return;
  lastWarning_ = now;
  warn_(std::to_string(max_) + what);
}

std::size_t ConnectionsFor(std::size_t fileLimit) {
  // Below the reserve, keep half the descriptors for connections.
  const std::size_t room = fileLimit > 2 * kFileReserve ? fileLimit - kFileReserve : fileLimit / 2;
  return std::max<std::size_t>(1, std::min(room, kMaxConnections));
}

std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) == nullptr) return {};
    return text;
  }
  if (peer.ss_family != AF_INET6) return {};
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    // The last four of the sixteen bytes hold the IPv4 address, so a client reads the same on
    // either kind of socket.
    if (::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return {};
    return text;
  }
  if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) == nullptr) return {};
  return text;
}

}  // namespace corvid::web
