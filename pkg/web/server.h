#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/utils/error.h"
#include "pkg/web/http.h"

namespace boost::asio::ssl {
class context;
}

namespace corvid::web {

// Gives the TLS context for a new connection; a null context drops it.
using TlsContextSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

// The text ListenAndServe gives after Shutdown.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

// Bounds on what one client may hold. A zero duration or count means none.
struct Limits {
  // From the connection's start, or from the first byte of a later request,
  // until the request line and headers are in; a body gets as long again.
  std::chrono::milliseconds readHeaderTimeout{0};
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{0};
  // How long one write of the answer may make no progress.
  std::chrono::milliseconds writeTimeout{0};
  // Open connections at most. When a new one would pass it, the connection
  // idle for the longest is closed; with none idle, the new one is refused.
  std::size_t maxConnections = 0;
  // Told, at most every 10 s, when the bound closes or refuses connections.
  std::function<void(const std::string&)> warn;
};

// A plain HTTP/1.1 server. Each connection is served on a thread of its own,
// so a slow request never holds up another; keep-alive is honoured within
// the given limits. With a TLS context source every connection starts with
// the TLS handshake (within the header time-out); one that fails it gets
// nothing but the TLS alert.
class Server {
 public:
  Server(std::string address, Handler handler, Limits limits = {}, TlsContextSource tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one chosen by the system for port 0), or 0
  // when not listening.
  int Port();

  // Listens on the address and serves until Shutdown. Gives an error coded
  // kServerClosed after Shutdown, any other error when listening or accepting failed.
  utils::Error ListenAndServe();

  // Stops listening, closes idle connections at once and waits for requests
  // in progress until `deadline`. Gives an error coded kDeadlineExceeded when
  // requests were still running then.
  utils::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  // Idle: waiting for a request or reading its header; Active: handling it.
  enum class ConnState { Idle, Active };
  struct Conn {
    ConnState state = ConnState::Idle;
    std::chrono::steady_clock::time_point idleSince;
    bool closing = false;  // shut down to make room; its thread ends it
  };
  void ServeConnection(int fd);
  template <typename Stream>
  void ServeRequests(Stream& stream, int fd);
  // The TLS handshake, then the requests, over the connection `fd`.
  void serveTls(boost::asio::ssl::context& ctx, int fd);
  bool SetState(int fd, ConnState state);                 // false once shutting down
  bool UpdateState(int fd, ConnState state, bool& trim);  // SetState, under the lock
  // Removes and closes the connection (under the lock, so that no shutdown
  // ever reaches a descriptor number that has been reused).
  void Forget(int fd);
  // Makes room for one more connection; false when none could be made.
  bool MakeRoom();

  const std::string address_;
  const Handler handler_;
  const Limits limits_;
  const TlsContextSource tls_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool shuttingDown_ = false;
  int listener_ = -1;
  int port_ = 0;
  std::unordered_map<int, Conn> conns_;
  std::size_t active_ = 0;      // requests being handled
  std::size_t peakActive_ = 0;  // most at once since the heap was last trimmed
  std::chrono::steady_clock::time_point lastPressureLog_;
};

// Raises the soft limit of open descriptors to the hard limit and gives the
// soft limit in force afterwards.
std::size_t RaiseFileLimit();

// The connections a server may hold under a descriptor limit: the limit less
// a reserve for what a scrape opens (listings, statistics files, the log),
// and never more than threads can be had for.
std::size_t ConnectionsFor(std::size_t fileLimit);

// Splits "host:port" (host may be empty or "[v6]") and checks the port.
utils::Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace corvid::web
