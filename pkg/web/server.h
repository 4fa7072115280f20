#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/utils/error.h"
#include "pkg/web/connections.h"
#include "pkg/web/http.h"
#include "pkg/web/limits.h"
#include "pkg/web/listener.h"
#include "pkg/web/read_budget.h"
#include "pkg/web/worker_pool.h"

namespace boost::asio::ssl {
class context;
}

namespace corvid::web {

// Gives the TLS context for a new connection; a null context drops it.
using TlsContextSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;

// The text ListenAndServe gives after Shutdown.
inline constexpr std::string_view kErrServerClosed = "http: Server closed";

// A plain HTTP/1.1 server. Each connection is served on a thread of its own
// (one that has finished an earlier connection when one is waiting), so a
// slow request never holds up another; keep-alive is honoured within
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

  // Opens the listener now, so that the port the system picks for port 0 can
  // be told before serving; ListenAndServe then serves on it. Gives the
  // error of listening, or one coded kServerClosed after Shutdown.
  utils::Error Listen();

  // Listens on the address, unless Listen did already, and serves until
  // Shutdown. Gives an error coded kServerClosed after Shutdown, any other
  // error when listening or accepting failed.
  utils::Error ListenAndServe();

  // Stops listening, closes idle connections at once (those in the TLS
  // handshake among them) and waits for requests in progress until
  // `deadline`, then for the connection threads to end, which they do as
  // soon as their connection has. Gives an error coded kDeadlineExceeded
  // when requests were still running at the deadline, or threads a moment
  // later: those threads go on, and the process must then end without
  // tearing down what they use (_exit).
  utils::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  bool shuttingDown();
  // Makes `fd` the listener; false (and `fd` is closed) once shutting down.
  bool startListening(int fd, int port);
  // Closes the listener and gives `err`.
  utils::Error stopListening(utils::Error err);
  // Accepts connections on `fd` until Shutdown or a lasting failure.
  utils::Error acceptLoop(int fd);
  // Admits the accepted connection `fd` and serves it on a thread of its own.
  void serve(int fd);
  // Serves connection `fd` from the first request to its last.
  void serveConnection(int fd);
  // Closes connection `fd` and lets the bound count it no more.
  void closeConnection(int fd);

  const std::string address_;
  const Handler handler_;
  const Limits limits_;
  const TlsContextSource tls_;
  Connections conns_;
  ReadBudget budget_;

  std::mutex mu_;  // guards the three below
  bool shuttingDown_ = false;
  int listener_ = -1;
  int port_ = 0;

  // Last, so that it is destroyed first: its destructor waits for the
  // connection threads, which use the members above until they end.
  WorkerPool workers_;
};

}  // namespace corvid::web
