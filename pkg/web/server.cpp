#include "pkg/web/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <thread>
#include <utility>

#include "pkg/web/session.h"

namespace corvid::web {
namespace {

// How long a connection thread waits for the next connection before ending:
// long enough to carry a burst of scrapers, short enough that an idle
// exporter soon keeps few threads.
constexpr std::chrono::seconds kWorkerIdle{2};

// How long after the shutdown's deadline the threads of connections that did
// end in time may take to end themselves: they have nothing left to do but
// give back their thread's OpenSSL state, which takes microseconds.
constexpr std::chrono::seconds kThreadsEnd{1};

utils::Error serverClosed() {
  return utils::Error(utils::ErrorCode::kServerClosed, std::string(kErrServerClosed));
}

// An accept that failed for want of descriptors or memory, which connections
// ending give back.
bool outOfResources(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Server::Server(std::string address, Handler handler, Limits limits, TlsContextSource tls)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      limits_(std::move(limits)),
      tls_(std::move(tls)),
      conns_(limits_),
      budget_(limits_.readMemory),
      // Each connection thread frees OpenSSL's state for itself before it
      // counts as ended. Left to the thread's exit, that would run whenever
      // the system gets to it, possibly while the process exits and
      // OpenSSL's own clean-up frees the same state.
      workers_([this](int fd) { serveConnection(fd); }, [this](int fd) { closeConnection(fd); },
               kWorkerIdle, limits_.burstEnded, [] { OPENSSL_thread_stop(); }) {}

Server::~Server() {
  {
    std::lock_guard lock(mu_);
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  }
  // Ends the idle connections, so that the threads the pool waits for end.
  (void)conns_.Close(std::chrono::steady_clock::now());
}

utils::Error Server::Listen() {
  if (shuttingDown()) return serverClosed();
  int fd = -1, port = 0;
  if (utils::Error err = web::Listen(address_, fd, port)) return err;
  if (!startListening(fd, port)) return serverClosed();
  return {};
}

utils::Error Server::ListenAndServe() {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) {
      // A listener opened by Listen is not served after all.
      if (listener_ >= 0) ::close(listener_);
      listener_ = -1;
      return serverClosed();
    }
    fd = listener_;
  }
  if (fd < 0) {
    if (utils::Error err = Listen()) return err;
    std::lock_guard lock(mu_);
    fd = listener_;
  }
  return acceptLoop(fd);
}

int Server::Port() {
  std::lock_guard lock(mu_);
  return listener_ >= 0 ? port_ : 0;
}

utils::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    shuttingDown_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  }
  utils::Error err = conns_.Close(deadline);
  workers_.Stop();
  if (err) return err;
  // Every connection has ended; so must their threads before the caller may
  // let the process exit, or they would still be using what it tears down.
  const auto bound = std::max(deadline, std::chrono::steady_clock::now() + kThreadsEnd);
  if (!workers_.Wait(bound)) {
    return utils::Error(utils::ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

bool Server::shuttingDown() {
  std::lock_guard lock(mu_);
  return shuttingDown_;
}

bool Server::startListening(int fd, int port) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) {
    ::close(fd);
    return false;
  }
  listener_ = fd;
  port_ = port;
  return true;
}

utils::Error Server::stopListening(utils::Error err) {
  std::lock_guard lock(mu_);
  ::close(listener_);
  listener_ = -1;
  return err;
}

utils::Error Server::acceptLoop(int fd) {
  int backoffMs = 0;
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      backoffMs = 0;
      serve(conn);
      continue;
    }
    const int err = errno;
    if (shuttingDown()) return stopListening(serverClosed());
    if (err == EINTR || err == ECONNABORTED) continue;
    if (outOfResources(err)) {
      // Wait a little, longer each time, as connections end.
      backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
      continue;
    }
    return stopListening(utils::Error("accept tcp " + address_ + ": " + utils::SystemReason(err)));
  }
}

void Server::serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (shuttingDown() || !conns_.Admit(fd, PeerAddress(fd))) {
    ::close(fd);
    return;
  }
  // Without a thread to serve it, drop this connection; keep serving the others.
  if (!workers_.Run(fd)) conns_.Forget(fd);
}

void Server::serveConnection(int fd) {
  const SessionContext ctx{handler_, limits_, conns_, budget_};
  if (!tls_) {
    ServePlain(fd, ctx);
  } else if (const std::shared_ptr<boost::asio::ssl::context> tls = tls_()) {
    ServeTls(*tls, fd, ctx);
  }
}

void Server::closeConnection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  conns_.Forget(fd);
}

}  // namespace corvid::web
