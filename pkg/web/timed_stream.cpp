#include "pkg/web/timed_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>

namespace corvid::web {

std::size_t TimedStream::receive(void* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    // The deadline is a fixed point in time, so retries and slowly trickling bytes do not extend
    // it.
    if (!WaitReady(fd_, POLLIN, readDeadline_)) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

std::size_t TimedStream::send(iovec* iov, int count, boost::system::error_code& ec) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<std::size_t>(count);
  // Past the deadline not even a write the socket has room for goes out.
  if (writeDeadline_ != Clock::time_point::max() && Clock::now() >= writeDeadline_) {
    ec = boost::asio::error::timed_out;
    return 0;
  }
  // Mostly the socket has room: try first, and wait only when it has none.
  for (;;) {
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
    if (!WaitWritable(fd_, std::min(After(writeTimeout_), writeDeadline_), stallAfter_,
                      stallWatch_)) {
      ec = boost::asio::error::timed_out;
      return 0;
    }
  }
}

}  // namespace corvid::web
