#pragma once

#include <sys/uio.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "pkg/web/socket_wait.h"
#include "pkg/web/sync_stream.h"

namespace corvid::web {

// A blocking socket whose reads end at a deadline and whose writes end when
// one of them makes no progress for the write time-out. Beast reads and
// writes through it as through any synchronous stream.
class TimedStream : public Throwing<TimedStream> {
 public:
  using Throwing::read_some;
  using Throwing::write_some;

  explicit TimedStream(int fd) : fd_(fd) {}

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
  // A plain socket keeps nothing back: what has not been read is in the socket.
  bool Pending() const { return false; }

  // Reads into the first non-empty buffer.
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer b = *it;
      if (b.size() != 0) return receive(b.data(), b.size(), ec);
    }
    return 0;
  }

  // Writes the first (up to) 16 non-empty buffers with one call.
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    iovec iov[kMaxPieces];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < kMaxPieces; ++it) {
      const boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    return send(iov, count, ec);
  }

 private:
  static constexpr int kMaxPieces = 16;

  // One recv() once the socket is readable, by the read deadline.
  std::size_t receive(void* data, std::size_t size, boost::system::error_code& ec);
  // One sendmsg(), waiting for the socket to become writable when it is full,
  // within the write time-out.
  std::size_t send(iovec* iov, int count, boost::system::error_code& ec);

  int fd_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds writeTimeout_{0};
  Clock::time_point writeDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds stallAfter_{0};
  std::function<void(bool)> stallWatch_;
};

}  // namespace corvid::web
