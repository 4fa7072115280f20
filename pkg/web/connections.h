#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/utils/error.h"
#include "pkg/web/limits.h"

namespace corvid::web {

// The server's open connections and the bound on them. Each one is idle
// (waiting for a request or reading its header) or active (being answered);
// the bound closes the connection idle for the longest to make room, and
// refuses a new one when none is idle. Safe for concurrent use.
class Connections {
 public:
  enum class State { Idle, Active };

  explicit Connections(const Limits& limits);

  // Takes in the new connection `fd`, idle; false (and `fd` is the caller's
  // to close) once closed or when the bound leaves no room.
  bool Admit(int fd);
  // Moves `fd` to `state`; false once closed, or when `fd` is to become
  // active but was shut down to make room.
  bool SetState(int fd, State state);
  // Removes and closes `fd` (under the lock, so that nothing ever shuts down
  // a descriptor number that has been reused).
  void Forget(int fd);
  // Admits no more, shuts down the idle connections at once and waits until
  // every connection is forgotten or `deadline` passes; an error coded
  // kDeadlineExceeded then.
  utils::Error Close(std::chrono::steady_clock::time_point deadline);

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    State state = State::Idle;
    Clock::time_point idleSince;
    bool closing = false;  // shut down to make room; its thread ends it
  };

  // Makes room for one more connection; false when none could be made.
  bool makeRoom();
  // Counts one request less as active; true when the burst of several at
  // once is over and burstEnded_ is due.
  bool endActive();
  // Tells the bound's warning at most every 10 s.
  void warn(const char* what);

  const std::size_t max_;
  const std::function<void(const std::string&)> warn_;
  const std::function<void()> burstEnded_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool closed_ = false;
  std::unordered_map<int, Conn> conns_;
  std::size_t open_ = 0;        // connections in conns_ not closing
  std::size_t active_ = 0;      // requests being handled
  std::size_t peakActive_ = 0;  // most at once since the last burst ended
  Clock::time_point lastWarning_;
};

// Descriptors kept back from connections for the work of a scrape.
inline constexpr std::size_t kFileReserve = 128;
// Each connection has a thread; beyond this many the limit on threads
// (systemd's TasksMax, for one) is near.
inline constexpr std::size_t kMaxConnections = 4096;

// The connections a server may hold under a descriptor limit (the program
// decides that limit): the limit less a reserve for what a scrape opens
// (listings, statistics files, the log), and never more than threads can be
// had for.
std::size_t ConnectionsFor(std::size_t fileLimit);

}  // namespace corvid::web
