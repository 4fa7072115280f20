/*
 * Runs TLS over a non-blocking socket, turning a would-block result from OpenSSL into a poll with
 * a deadline. Handshake, read and write share one loop: call OpenSSL and, when it makes no
 * progress, let wait() choose between another try and giving up. When it gives up, read and write
 * take their error from failure(), which looks first at the flag wait() left in timedOut_.
 */
#include "pkg/web/tls_stream.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <utility>

namespace corvid::web {
namespace {

// The most one SSL_read or SSL_write is asked for: its length is an int.
int callSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, 1 << 30)); }

}  // namespace

TlsStream::TlsStream(SSL_CTX* ctx, int fd) : fd_(fd) {
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK is added to the flags already set. If a step fails, ssl_ stays null and Ready() is
  // false.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return;
  }
  ssl_ = ssl;
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool TlsStream::Handshake(Clock::time_point deadline) {
  for (;;) {
    const int rc = SSL_accept(ssl_);
    if (rc == 1) return true;
    if (!wait(SSL_get_error(ssl_, rc), deadline, deadline)) return false;
  }
}

void TlsStream::Close() {
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
}

std::size_t TlsStream::read(boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  for (;;) {
    const int n = SSL_read(ssl_, b.data(), callSize(b.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) {
      ec = boost::asio::error::eof;
      return 0;
    }
    // TLS has messages of its own, so a read may need the socket writable and a write may need it
    // readable; hence both limits. After() is taken anew for each wait, so writeTimeout_ bounds
    // one wait and writeDeadline_ all of them.
    if (!wait(err, readDeadline_, std::min(After(writeTimeout_), writeDeadline_))) {
      ec = failure(err);
      return 0;
    }
  }
}

std::size_t TlsStream::write(boost::asio::const_buffer b, boost::system::error_code& ec) {
  ec = {};
  if (b.size() == 0) return 0;
  // Past the deadline not even a write the socket has room for goes out.
  if (writeDeadline_ != Clock::time_point::max() && Clock::now() >= writeDeadline_) {
    ec = boost::asio::error::timed_out;
    return 0;
  }
  for (;;) {
    // A write that would block is retried with the same arguments, as
    // OpenSSL requires.
    const int n = SSL_write(ssl_, b.data(), callSize(b.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    const int err = SSL_get_error(ssl_, n);
    if (!wait(err, readDeadline_, std::min(After(writeTimeout_), writeDeadline_))) {
      ec = failure(err);
      return 0;
    }
  }
}

bool TlsStream::wait(int err, Clock::time_point readBy, Clock::time_point writeBy) {
  // SSL_get_error also looks at the thread's error queue, so an entry left here could make a later
  // result look like a failure.
  ERR_clear_error();
  short events = 0;
  if (err == SSL_ERROR_WANT_READ) events = POLLIN;
  if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  if (events == 0) return false;
  const bool ready = events == POLLIN ? WaitReady(fd_, events, readBy)
                                      : WaitWritable(fd_, writeBy, stallAfter_, stallWatch_);
  if (ready) return true;
  timedOut_ = true;
  return false;
}

boost::system::error_code TlsStream::failure(int err) {
  // Reading the flag resets it, so a later failure of another kind is not reported as a time-out.
  if (std::exchange(timedOut_, false)) return boost::asio::error::timed_out;
  if (err == SSL_ERROR_SYSCALL) return boost::asio::error::connection_reset;
  return boost::asio::error::eof;  // a TLS protocol error ends the connection quietly
}

}  // namespace corvid::web
