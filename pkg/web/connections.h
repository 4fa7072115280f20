#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "pkg/utils/error.h"
#include "pkg/web/limits.h"

namespace corvid::web {

// The server's open connections and the bounds on them. Each one is idle
// (waiting for a request or reading it) or active (being answered), and each
// holds its slot since it was admitted or last finished an answer. When a new
// connection would pass the bound on all of them, or on those of its client
// address, the one that has held its slot longest without finishing a request
// (of all, or of that address) is shut down to make room: a client that never
// ends its request or never reads its answer gives way to a newcomer, and a
// scraper that comes back is always let in. Safe for concurrent use.
class Connections {
 public:
  enum class State { Idle, Active };

  explicit Connections(const Limits& limits);

  // Takes in the new connection `fd` from the client `address`, idle; false
  // (and `fd` is the caller's to close) once closed or when no room could be
  // made.
  bool Admit(int fd, const std::string& address = {});
  // Moves `fd` to `state`; false once closed, or when `fd` was shut down to
  // make room. Going idle after an answer starts its hold of the slot anew.
  bool SetState(int fd, State state);
  // Tells that the answer on `fd` has waited Limits::stallAfter for its
  // client to read (`stalled`), or that the client reads again. An answer stalled holds
  // what was made for it (a gathering, say) without end in sight; when more
  // than kMaxStalled are, the one stalled longest is shut down.
  void Stalled(int fd, bool stalled);
  // Removes and closes `fd` (under the lock, so that nothing ever shuts down
  // a descriptor number that has been reused).
  void Forget(int fd);
  // Admits no more, shuts down the idle connections at once and waits until
  // every connection is forgotten or `deadline` passes; an error coded
  // kDeadlineExceeded then.
  utils::Error Close(std::chrono::steady_clock::time_point deadline);

  // The most connections one client address may hold at once.
  std::size_t PerAddress() const { return perAddress_; }

 private:
  using Clock = std::chrono::steady_clock;
  // Connections by when they took their slot, oldest first: a count, so
  // that two in the same clock tick still have an order.
  using Order = std::set<std::pair<std::uint64_t, int>>;
  struct Conn {
    State state = State::Idle;
    std::uint64_t since = 0;  // admitted, or its last answer finished
    std::string address;
    std::uint64_t stalledAt = 0;  // when its answer stalled; 0: it flows
    bool closing = false;         // shut down to make room; its thread ends it
  };

  // Makes room for one more connection from `address`; false when none
  // could be made.
  bool makeRoom(const std::string& address);
  // Shuts down the oldest connection of `order` to make room.
  void evict(const Order& order);
  // Puts `conn` of `fd` into the orders, or takes it out of them.
  void order(int fd, const Conn& conn);
  void unorder(int fd, Conn& conn);
  // Counts one request less as active; true when the burst of several at
  // once is over and burstEnded_ is due.
  bool endActive();
  // Tells the bound's warning at most every 10 s.
  void warn(const std::string& what);

  const std::size_t max_;
  const std::size_t perAddress_;
  const std::function<void(const std::string&)> warn_;
  const std::function<void()> burstEnded_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::unordered_map<int, Conn> conns_;
  Order all_;                                      // the connections not closing
  std::unordered_map<std::string, Order> byAddr_;  // the same, by client address
  Order stalled_;                                  // those whose answer stalled
  std::uint64_t ticks_ = 0;                        // when the last slot was taken
  std::size_t closing_ = 0;                        // shut down to make room, not yet forgotten
  std::size_t active_ = 0;                         // requests being handled
  std::size_t peakActive_ = 0;                     // most at once since the last burst ended
  Clock::time_point lastWarning_;
};

// Descriptors kept back from connections for the work of a scrape.
inline constexpr std::size_t kFileReserve = 128;
// Connections shut down to make room hold their descriptors until their
// threads see it, out of the reserve; beyond this many at once, newcomers
// are refused instead.
inline constexpr std::size_t kMaxClosing = kFileReserve / 2;
// Answers stalled at once at most (see Limits::stallAfter): what each holds
// for its client, a gathering of every container say, is bounded so.
inline constexpr std::size_t kMaxStalled = 32;
// Each connection has a thread; beyond this many the limit on threads
// (systemd's TasksMax, for one) is near.
inline constexpr std::size_t kMaxConnections = 4096;

// The connections a server may hold under a descriptor limit (the program
// decides that limit): the limit less a reserve for what a scrape opens
// (listings, statistics files, the log), and never more than threads can be
// had for.
std::size_t ConnectionsFor(std::size_t fileLimit);

// The peer's IP address of the socket `fd` as text; an IPv4 peer on an IPv6
// socket in its IPv4 form. Empty when the socket has no peer.
std::string PeerAddress(int fd);

}  // namespace corvid::web
