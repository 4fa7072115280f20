#include "pkg/web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

namespace corvid::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

using Clock = std::chrono::steady_clock;

// The request line and header fields together; more is answered with 431.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Request bodies are read and thrown away in pieces of this size: no handler
// reads a body, so a POST costs no more memory than a GET, whatever it sends.
constexpr std::size_t kDiscardChunk = 64 * 1024;
// Descriptors kept back from connections for the work of a scrape.
constexpr std::size_t kFileReserve = 128;
// Each connection has a thread; beyond this many the limit on threads
// (systemd's TasksMax, for one) is near.
constexpr std::size_t kMaxConnections = 4096;

// Milliseconds for poll() until `deadline`, -1 when there is none.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Clock::time_point After(std::chrono::milliseconds d) {
  return d.count() > 0 ? Clock::now() + d : Clock::time_point::max();
}

// Waits until `fd` is ready for `events` or `deadline` passes; false then.
bool WaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, PollTimeout(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

// The throwing forms of read_some and write_some that Beast's synchronous
// stream concept asks for, on top of the error-code forms of `Stream`.
template <typename Stream>
class Throwing {
 public:
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = self().read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = self().write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Stream& self() { return static_cast<Stream&>(*this); }
};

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
  // A plain socket keeps nothing back: what has not been read is in the socket.
  bool Pending() const { return false; }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        if (!WaitReady(fd_, POLLIN, readDeadline_)) {
          ec = asio::error::timed_out;
          return 0;
        }
        const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    iovec iov[16];
    int count = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && count < 16; ++it) {
      const asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    for (;;) {
      if (!WaitReady(fd_, POLLOUT, After(writeTimeout_))) {
        ec = asio::error::timed_out;
        return 0;
      }
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  int fd_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds writeTimeout_{0};
};

// "Tue, 15 Dec 2026 19:00:00 GMT", computed at most once a second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedAt = now;
  }
  return text;
}

// TLS on the connection's socket, with the deadlines of TimedStream. The
// socket is non-blocking and OpenSSL reads and writes it directly: a read or
// write that would block waits in poll() until its deadline, so a client
// that stalls mid-record holds the connection no longer than a plain one.
class TlsStream : public Throwing<TlsStream> {
 public:
  using Throwing::read_some;
  using Throwing::write_some;

  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  void SetWriteTimeout(std::chrono::milliseconds timeout) { writeTimeout_ = timeout; }
  // Bytes of the next request already inside OpenSSL: the socket stays quiet.
  bool Pending() const { return SSL_has_pending(ssl_) == 1; }

  // The server's side of the handshake, done by `deadline`.
  bool Handshake(Clock::time_point deadline) {
    for (;;) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!Wait(SSL_get_error(ssl_, rc), deadline, deadline)) return false;
    }
  }

  // Sends close_notify without waiting for the peer's.
  void Close() {
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    const asio::mutable_buffer b = First<asio::mutable_buffer>(buffers);
    if (b.size() == 0) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30));
    for (;;) {
      const int n = SSL_read(ssl_, b.data(), size);
      if (n > 0) return static_cast<std::size_t>(n);
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) {
        ec = asio::error::eof;
        return 0;
      }
      if (!Wait(err, readDeadline_, After(writeTimeout_))) {
        ec = Failure(err);
        return 0;
      }
    }
  }

  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    const asio::const_buffer b = First<asio::const_buffer>(buffers);
    if (b.size() == 0) return 0;
    const int size = static_cast<int>(std::min<std::size_t>(b.size(), 1 << 30));
    for (;;) {
      // A write that would block is retried with the same arguments, as
      // OpenSSL requires.
      const int n = SSL_write(ssl_, b.data(), size);
      if (n > 0) return static_cast<std::size_t>(n);
      const int err = SSL_get_error(ssl_, n);
      if (!Wait(err, readDeadline_, After(writeTimeout_))) {
        ec = Failure(err);
        return 0;
      }
    }
  }

 private:
  template <typename Buffer, typename Buffers>
  static Buffer First(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const Buffer b = *it;
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // Waits for what OpenSSL wants after `err`; false on a real failure or
  // when the wait passes its deadline.
  bool Wait(int err, Clock::time_point readBy, Clock::time_point writeBy) {
    ERR_clear_error();
    short events = 0;
    if (err == SSL_ERROR_WANT_READ) events = POLLIN;
    if (err == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    if (events == 0) return false;
    if (WaitReady(fd_, events, events == POLLIN ? readBy : writeBy)) return true;
    timedOut_ = true;
    return false;
  }

  boost::system::error_code Failure(int err) {
    if (std::exchange(timedOut_, false)) return asio::error::timed_out;
    if (err == SSL_ERROR_SYSCALL) return asio::error::connection_reset;
    return asio::error::eof;  // a TLS protocol error ends the connection quietly
  }

  SSL* ssl_;
  int fd_;
  bool timedOut_ = false;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  std::chrono::milliseconds writeTimeout_{0};
};

// Reads the request line and header fields. False when one field is longer
// than Beast can store (a little under 64 KiB), which it reports by throwing.
template <typename Stream, typename Buffer, typename Parser>
bool ReadHeader(Stream& sock, Buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  try {
    http::read_header(sock, buffer, parser, ec);
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

// Reads the rest of the request's body into `scratch` and drops it.
template <typename Stream, typename Buffer, typename Parser>
void DiscardBody(Stream& sock, Buffer& buffer, Parser& parser, char* scratch,
                 boost::system::error_code& ec) {
  while (!parser.is_done()) {
    parser.get().body().data = scratch;
    parser.get().body().size = kDiscardChunk;
    http::read(sock, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return;
  }
}

// Writes `buffers` whole through `stream`; false when the connection fails
// or a write makes no progress within the write time-out.
template <typename Stream, typename Buffers>
bool SendAll(Stream& stream, const Buffers& buffers) {
  boost::system::error_code ec;
  asio::write(stream, buffers, ec);
  return !ec;
}

template <typename Stream>
bool SendRaw(Stream& stream, std::string_view data) {
  return SendAll(stream, asio::const_buffer(data.data(), data.size()));
}

template <typename Stream>
void WriteRaw(Stream& stream, std::string_view data) {
  SendRaw(stream, data);
}

template <typename Stream>
void WriteStatusOnly(Stream& stream, std::string_view statusLine) {
  std::string text = "HTTP/1.1 ";
  text += statusLine;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += statusLine;
  WriteRaw(stream, text);
}

// How much of a streamed body is held back before the headers go out: a body
// that ends within it is sent with a Content-Length, like a buffered one.
constexpr std::size_t kFirstPiece = 64 * 1024;

// Sends `data` as one chunk of a chunked body.
template <typename Stream>
bool SendChunk(Stream& stream, std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[24];
  const auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
  (void)ec;
  end[0] = '\r';
  end[1] = '\n';
  const std::array<asio::const_buffer, 3> pieces = {
      asio::const_buffer(size, static_cast<std::size_t>(end + 2 - size)),
      asio::const_buffer(data.data(), data.size()), asio::const_buffer("\r\n", 2)};
  return SendAll(stream, pieces);
}

// One answer's connection and what the request asked of it.
template <typename Stream>
struct Answer {
  Stream& stream;
  unsigned version;  // 10 or 11
  bool head;
};

// The status line's fields and the handler's headers.
template <class Body, typename Stream>
void SetHead(http::response<Body>& res, const Answer<Stream>& a, const ResponseWriter& w,
             bool keepAlive) {
  res.version(a.version);
  res.result(static_cast<unsigned>(w.Status()));
  const std::string_view date = HttpDate();
  res.set(http::field::date, boost::beast::string_view(date.data(), date.size()));
  for (const auto& h : w.Headers()) res.set(h.name, h.value);
  res.keep_alive(keepAlive);
}

template <typename Stream>
bool WriteBuffered(const Answer<Stream>& a, const ResponseWriter& w, bool keepAlive,
                   std::string body) {
  http::response<http::string_body> res;
  SetHead(res, a, w, keepAlive);
  if (w.GetHeader("Content-Type").empty() && !body.empty()) {
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  }
  res.body() = std::move(body);
  res.prepare_payload();
  boost::system::error_code ec;
  if (a.head) {
    http::response_serializer<http::string_body> sr{res};
    http::write_header(a.stream, sr, ec);
  } else {
    http::write(a.stream, res, ec);
  }
  return !ec;
}

// Runs the handler's producer. The first piece is held back; past it the
// headers go out (chunked, or close-delimited for HTTP/1.0) and every piece
// after them as it comes, so memory stays bounded and a client that does not
// read blocks the producer instead of growing a buffer. A HEAD request stops
// the producer once the body is past the first piece.
template <typename Stream>
bool WriteStreamed(const Answer<Stream>& a, const ResponseWriter& w, bool& keepAlive) {
  const bool chunked = a.version >= 11;
  if (!chunked) keepAlive = false;
  std::string first;
  bool started = false, overflow = false;
  const auto start = [&] {
    http::response<http::empty_body> res;
    SetHead(res, a, w, keepAlive);
    if (chunked) res.chunked(true);
    boost::system::error_code ec;
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(a.stream, sr, ec);
    started = true;
    return !ec;
  };
  const auto send = [&](std::string_view piece) {
    return chunked ? SendChunk(a.stream, piece) : SendRaw(a.stream, piece);
  };
  const BodyWriter out = [&](std::string_view piece) {
    if (!started) {
      if (first.size() + piece.size() <= kFirstPiece) {
        first.append(piece);
        return true;
      }
      overflow = true;
      if (a.head || !start() || !send(first)) return false;
      first = std::string();
    }
    return send(piece);
  };
  const bool finished = w.Producer()(out);
  if (!started) {
    if (a.head && overflow) return start();
    return finished && WriteBuffered(a, w, keepAlive, std::move(first));
  }
  if (!finished) return false;  // cut short: the client must not take it for whole
  return !chunked || SendRaw(a.stream, "0\r\n\r\n");
}
}  // namespace

utils::Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto fail = [&](std::string_view why) {
    return utils::Error("address " + std::string(address) + ": " + std::string(why));
  };
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return fail("missing ']' in address");
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  const std::string_view p = address.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) {
    return fail("invalid port");
  }
  host = std::string(h);
  port = std::string(p);
  return {};
}

std::size_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? kMaxConnections + kFileReserve
                                       : static_cast<std::size_t>(lim.rlim_cur);
}

std::size_t ConnectionsFor(std::size_t fileLimit) {
  // Below the reserve, keep half the descriptors for connections.
  const std::size_t room = fileLimit > 2 * kFileReserve ? fileLimit - kFileReserve : fileLimit / 2;
  return std::max<std::size_t>(1, std::min(room, kMaxConnections));
}

Server::Server(std::string address, Handler handler, Limits limits, TlsContextSource tls)
    : address_(std::move(address)),
      handler_(std::move(handler)),
      limits_(std::move(limits)),
      tls_(std::move(tls)) {}

Server::~Server() {
  std::lock_guard lock(mu_);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

utils::Error Server::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return utils::Error(utils::ErrorCode::kServerClosed, std::string(kErrServerClosed));
  }
  const std::string prefix = "listen tcp " + address_ + ": ";
  std::string host, port;
  if (auto err = SplitHostPort(address_, host, port))
    return utils::Error("listen tcp: " + err.Message());

  addrinfo hints{};
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
      rc != 0) {
    return utils::Error("listen tcp: lookup " + host + ": " + gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    const int err = errno;
    ::freeaddrinfo(res);
    return utils::Error(prefix + "socket: " + utils::SystemReason(err));
  }
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (res->ai_family == AF_INET6 && host.empty()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const int bound = ::bind(fd, res->ai_addr, res->ai_addrlen);
  const int bindErr = errno;
  ::freeaddrinfo(res);
  if (bound < 0) {
    ::close(fd);
    return utils::Error(prefix + "bind: " + utils::SystemReason(bindErr));
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    const int err = errno;
    ::close(fd);
    return utils::Error(prefix + "listen: " + utils::SystemReason(err));
  }
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) {
      ::close(fd);
      return utils::Error(utils::ErrorCode::kServerClosed, std::string(kErrServerClosed));
    }
    listener_ = fd;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    }
  }

  int backoffMs = 0;
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      {
        std::lock_guard lock(mu_);
        if (shuttingDown_) {
          ::close(listener_);
          listener_ = -1;
          return utils::Error(utils::ErrorCode::kServerClosed, std::string(kErrServerClosed));
        }
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of resources for now: wait a little, as connections end.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      std::lock_guard lock(mu_);
      ::close(listener_);
      listener_ = -1;
      return utils::Error("accept tcp " + address_ + ": " + utils::SystemReason(err));
    }
    backoffMs = 0;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_ || !MakeRoom()) {
        ::close(conn);
        continue;
      }
      conns_[conn] = Conn{ConnState::Idle, Clock::now(), false};
    }
    try {
      std::thread(&Server::ServeConnection, this, conn).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep serving the others.
      Forget(conn);
    }
  }
}

int Server::Port() {
  std::lock_guard lock(mu_);
  return listener_ >= 0 ? port_ : 0;
}

utils::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  for (const auto& [fd, conn] : conns_) {
    if (conn.state == ConnState::Idle) ::shutdown(fd, SHUT_RDWR);
  }
  if (!changed_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
    return utils::Error(utils::ErrorCode::kDeadlineExceeded, "context deadline exceeded");
  }
  return {};
}

bool Server::MakeRoom() {
  if (limits_.maxConnections == 0) return true;
  std::size_t open = 0;
  int oldest = -1;
  Clock::time_point oldestSince = Clock::time_point::max();
  for (const auto& [fd, conn] : conns_) {
    if (conn.closing) continue;
    ++open;
    if (conn.state == ConnState::Idle && conn.idleSince < oldestSince) {
      oldest = fd;
      oldestSince = conn.idleSince;
    }
  }
  if (open < limits_.maxConnections) return true;
  const auto now = Clock::now();
  const bool log = limits_.warn && now - lastPressureLog_ >= std::chrono::seconds(10);
  if (log) lastPressureLog_ = now;
  if (oldest < 0) {
    if (log) {
      limits_.warn(std::to_string(limits_.maxConnections) +
                   " connections open, every one busy: refusing new connections");
    }
    return false;
  }
  // Its thread sees the end of input and closes it; the descriptor it holds
  // until then comes out of the reserve.
  ::shutdown(oldest, SHUT_RDWR);
  conns_[oldest].closing = true;
  if (log) {
    limits_.warn(std::to_string(limits_.maxConnections) +
                 " connections open: closing the longest idle ones to make room");
  }
  return true;
}

bool Server::SetState(int fd, ConnState state) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    if (!UpdateState(fd, state, trim)) return false;
  }
  // The last of several requests at once has ended. glibc keeps what they
  // freed in its arenas; give it back so that a burst of scrapers does not
  // leave the process large.
  if (trim) ::malloc_trim(0);
  return true;
}

bool Server::UpdateState(int fd, ConnState state, bool& trim) {
  if (shuttingDown_) return false;
  Conn& conn = conns_[fd];
  if (state == ConnState::Active && conn.closing) return false;
  if (conn.state == state) return true;
  conn.state = state;
  if (state == ConnState::Active) {
    peakActive_ = std::max(peakActive_, ++active_);
    return true;
  }
  conn.idleSince = Clock::now();
  if (active_ > 0 && --active_ == 0 && peakActive_ > 1) {
    peakActive_ = 0;
    trim = true;
  }
  return true;
}

void Server::Forget(int fd) {
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(fd);
    if (it != conns_.end()) {
      if (it->second.state == ConnState::Active && active_ > 0 && --active_ == 0 &&
          peakActive_ > 1) {
        peakActive_ = 0;
        trim = true;
      }
      conns_.erase(it);
    }
    ::close(fd);
    changed_.notify_all();
  }
  if (trim) ::malloc_trim(0);
}

template <typename Stream>
void Server::ServeRequests(Stream& stream, int fd) {
  stream.SetWriteTimeout(limits_.writeTimeout);
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  std::unique_ptr<char[]> scratch;
  bool first = true;
  // Nothing a client sends may end the process: whatever escapes a request
  // ends this connection only.
  try {
    for (;;) {
      // The first request's header is due from the connection's start; a
      // later one's from its first byte, which may keep us idle a while.
      if (!first && buffer.size() == 0 && !stream.Pending() &&
          !WaitReady(fd, POLLIN, After(limits_.idleTimeout))) {
        break;
      }
      first = false;
      stream.SetReadDeadline(After(limits_.readHeaderTimeout));

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      // No limit, as the body is dropped. (Boost 1.74 compares a Content-Length
      // against boost::none as over the limit, so the largest value it is.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (!ReadHeader(stream, buffer, parser, ec)) {
        WriteStatusOnly(stream, "431 Request Header Fields Too Large");
        break;
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
          ec == asio::error::timed_out) {
        break;
      }
      if (ec == http::error::header_limit) {
        WriteStatusOnly(stream, "431 Request Header Fields Too Large");
        break;
      }
      if (ec) {
        WriteStatusOnly(stream, "400 Bad Request");
        break;
      }
      if (!SetState(fd, ConnState::Active)) break;
      if (!parser.is_done()) {
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          WriteRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (!scratch) scratch = std::make_unique<char[]>(kDiscardChunk);
        stream.SetReadDeadline(After(limits_.readHeaderTimeout));
        DiscardBody(stream, buffer, parser, scratch.get(), ec);
      }
      if (ec) {
        if (ec != asio::error::eof && ec != http::error::end_of_stream &&
            ec != asio::error::timed_out) {
          WriteStatusOnly(stream, "400 Bad Request");
        }
        break;
      }
      const auto& msg = parser.get();

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      if (!ParseTarget(req.target, req)) {
        WriteStatusOnly(stream, "400 Bad Request");
        break;
      }
      req.headers.reserve(8);
      for (const auto& field : msg) {
        req.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
      }

      ResponseWriter w;
      handler_(req, w);

      bool keepAlive = msg.keep_alive();
      const Answer<Stream> answer{stream, msg.version(), req.method == "HEAD"};
      const bool sent = w.Producer()
                            ? WriteStreamed(answer, w, keepAlive)
                            : WriteBuffered(answer, w, keepAlive, std::move(w.MutableBody()));
      if (!sent || !keepAlive || !SetState(fd, ConnState::Idle)) break;
    }
  } catch (...) {
  }
}

void Server::ServeConnection(int fd) {
  if (!tls_) {
    TimedStream stream(fd);
    ServeRequests(stream, fd);
  } else if (const std::shared_ptr<asio::ssl::context> ctx = tls_()) {
    serveTls(*ctx, fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  Forget(fd);
}

void Server::serveTls(asio::ssl::context& ctx, int fd) {
  SSL* ssl = SSL_new(ctx.native_handle());
  if (ssl == nullptr) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || SSL_set_fd(ssl, fd) != 1) {
    SSL_free(ssl);
    return;
  }
  TlsStream stream(ssl, fd);
  stream.SetWriteTimeout(limits_.writeTimeout);
  // The handshake counts against the time allowed for the first request.
  if (stream.Handshake(After(limits_.readHeaderTimeout))) {
    ServeRequests(stream, fd);
    stream.Close();
  }
  SSL_free(ssl);
}

}  // namespace corvid::web
