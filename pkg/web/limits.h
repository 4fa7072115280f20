#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace corvid::web {

// Bounds on what one client may hold, and the hooks through which the server
// tells the program what happens to them. A zero duration or count means none.
struct Limits {
  // From the connection's start, or from the first byte of a later request,
  // until the request line and headers are in; a body gets as long again.
  std::chrono::milliseconds readHeaderTimeout{0};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{0};
  // The whole request, line, headers and body, from the same start as the
  // header's time-out: a client that sends a little now and then is closed
  // at it all the same.
  std::chrono::milliseconds requestTimeout{0};
  // How long one write of the answer may make no progress.
  std::chrono::milliseconds writeTimeout{0};
  // The whole answer, from its first byte to its last, however slowly the
  // client reads.
  std::chrono::milliseconds answerTimeout{0};
  // How long an answer's write may wait for its client to read before the
  // answer counts as stalled; when more than kMaxStalled answers are, the one
  // stalled longest is cut. Zero: never counted.
  std::chrono::milliseconds stallAfter{0};
  // Open connections at most. When a new one would pass it, the connection
  // that has held its slot longest without finishing a request is closed.
  std::size_t maxConnections = 0;
  // The share of maxConnections, in percent, that the connections of one
  // client address may hold; past it, that address's oldest unfinished one
  // is closed for its newcomer. 0 or 100 and more: no bound of its own.
  unsigned addressSharePercent = 0;
  // The bytes all connections together may buffer for their requests beyond
  // the small allowance each has (kReadAllowance); a request that needs more
  // is refused with 503.
  std::size_t readMemory = 0;
  // Called, outside any lock, when a burst is over: the last of several
  // requests at once has been answered, or the last connection thread has
  // ended. The program may hand back what they freed.
  std::function<void()> burstEnded;
  // Told, at most every 10 s, when the bound closes or refuses connections.
  std::function<void(const std::string&)> warn;
  // Told why a connection ended on an error in its handling.
  std::function<void(const std::string&)> debug;
};

}  // namespace corvid::web
