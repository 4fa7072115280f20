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

// A plain HTTP/1.1 server. Each connection is served on a thread of its own,
// so a slow request never holds up another; keep-alive is honoured. There are
// no time-outs and no limit on connections. With a TLS context source every
// connection starts with the TLS handshake; one that fails it gets nothing
// but the TLS alert.
class Server {
 public:
  Server(std::string address, Handler handler, TlsContextSource tls = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Address() const { return address_; }

  // Listens on the address and serves until Shutdown. Gives kErrServerClosed
  // after Shutdown, any other error when listening or accepting failed.
  utils::Error ListenAndServe();

  // Stops listening, closes idle connections at once and waits for requests
  // in progress until `deadline`. Gives "context deadline exceeded" when
  // requests were still running then.
  utils::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  enum class ConnState { Idle, Active };
  void ServeConnection(int fd);
  template <typename Stream>
  void ServeRequests(Stream& stream, int fd);
  bool SetState(int fd, ConnState state);  // false once shutting down
  void Forget(int fd);

  const std::string address_;
  const Handler handler_;
  const TlsContextSource tls_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool shuttingDown_ = false;
  int listener_ = -1;
  bool serving_ = false;
  std::unordered_map<int, ConnState> conns_;
};

// Splits "host:port" (host may be empty or "[v6]") and checks the port.
utils::Error SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace corvid::web
