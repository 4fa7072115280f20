#pragma once

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "pkg/web/socket_wait.h"
#include "pkg/web/sync_stream.h"

namespace corvid::web {

// TLS on the connection's socket, with the deadlines of TimedStream. The
// socket is made non-blocking and OpenSSL reads and writes it directly: a
// read or write that would block waits in poll() until its deadline, so a
// client that stalls mid-record holds the connection no longer than a plain
// one.
class TlsStream : public Throwing<TlsStream> {
 public:
  using Throwing::read_some;
  using Throwing::write_some;

  // A TLS session of `ctx` over `fd`; check Ready() before use.
  TlsStream(SSL_CTX* ctx, int fd);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // False when the session could not be set up on the socket.
  bool Ready() const { return ssl_ != nullptr; }

  void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
  // No write goes on past `deadline`, whatever progress it makes.
  void SetWriteDeadline(Clock::time_point deadline) { writeDeadline_ = deadline; }
  // Has `watch(true)` called when a write has waited `after` for the client
  // to read, and `watch(false)` once it may go on.
  void SetStallWatch(std::chrono::milliseconds after, std::function<void(bool)> watch) {
    stallAfter_ = after;
    stallWatch_ = std::move(watch);
  }
  // Bytes of the next request already inside OpenSSL: the socket stays quiet.
  bool Pending() const { return SSL_has_pending(ssl_) == 1; }

  // The server's side of the handshake, done by `deadline`.
  bool Handshake(Clock::time_point deadline);
  // Sends close_notify without waiting for the peer's.
  void Close();

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    return read(first<boost::asio::mutable_buffer>(buffers), ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    return write(first<boost::asio::const_buffer>(buffers), ec);
  }

 private:
  // OpenSSL takes one buffer at a time: the first non-empty one.
  template <typename Buffer, typename Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const Buffer b = *it;
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  std::size_t read(boost::asio::mutable_buffer b, boost::system::error_code& ec);
  std::size_t write(boost::asio::const_buffer b, boost::system::error_code& ec);
  // Waits for what OpenSSL wants after `err`; false on a real failure or
  // when the wait passes its deadline.
  bool wait(int err, Clock::time_point readBy, Clock::time_point writeBy);
  // The error a failed read or write reports.
  boost::system::error_code failure(int err);

  SSL* ssl_ = nullptr;
  int fd_;
  bool timedOut_ = false;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds writeTimeout_{0};
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds stallAfter_{0};
  std::function<void(bool)> stallWatch_;
};

}  // namespace corvid::web
