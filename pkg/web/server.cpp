#include "pkg/web/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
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

namespace corvid::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// The request line and header fields together; more is answered with 431.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Request bodies are read and thrown away in pieces of this size: no handler
// reads a body, so a POST costs no more memory than a GET, whatever it sends.
constexpr std::size_t kDiscardChunk = 64 * 1024;

// The C library's text for `err`, lower-cased to stand mid-message.
std::string Errno(int err) {
  std::string text = std::strerror(err);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

// Sync socket operations never run the context, so one serves all threads.
asio::io_context& IoContext() {
  static asio::io_context ctx;
  return ctx;
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = FromHex(in[i + 1]), lo = FromHex(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits a request target into path and query. Accepts the origin form
// ("/p?q") and the absolute form ("http://host/p?q").
bool ParseTarget(std::string_view target, Request& req) {
  if (target.empty()) return false;
  if (target[0] != '/') {
    const size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    const size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  const size_t hash = path.find('#');
  if (hash != std::string_view::npos) path = path.substr(0, hash);
  return Unescape(path, req.path);
}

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

void WriteRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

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

void WriteStatusOnly(int fd, std::string_view statusLine) {
  std::string text = "HTTP/1.1 ";
  text += statusLine;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += statusLine;
  WriteRaw(fd, text);
}

// How much of a streamed body is held back before the headers go out: a body
// that ends within it is sent with a Content-Length, like a buffered one.
constexpr std::size_t kFirstPiece = 64 * 1024;

// Sends `count` buffers whole; false when the connection fails.
bool SendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// Sends `data` as one chunk of a chunked body.
bool SendChunk(int fd, std::string_view data) {
  if (data.empty()) return true;  // an empty chunk would end the body
  char size[24];
  const auto [end, ec] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
  (void)ec;
  end[0] = '\r';
  end[1] = '\n';
  char crlf[] = "\r\n";
  iovec iov[3] = {{size, static_cast<std::size_t>(end + 2 - size)},
                  {const_cast<char*>(data.data()), data.size()},
                  {crlf, 2}};
  return SendAll(fd, iov, 3);
}

bool SendRaw(int fd, std::string_view data) {
  iovec iov{const_cast<char*>(data.data()), data.size()};
  return SendAll(fd, &iov, 1);
}

// One answer's connection and what the request asked of it.
struct Answer {
  tcp::socket& sock;
  int fd;
  unsigned version;  // 10 or 11
  bool head;
};

// The status line's fields and the handler's headers.
template <class Body>
void SetHead(http::response<Body>& res, const Answer& a, const ResponseWriter& w, bool keepAlive) {
  res.version(a.version);
  res.result(static_cast<unsigned>(w.Status()));
  const std::string_view date = HttpDate();
  res.set(http::field::date, boost::beast::string_view(date.data(), date.size()));
  for (const auto& h : w.Headers()) res.set(h.name, h.value);
  res.keep_alive(keepAlive);
}

bool WriteBuffered(const Answer& a, const ResponseWriter& w, bool keepAlive, std::string body) {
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
    http::write_header(a.sock, sr, ec);
  } else {
    http::write(a.sock, res, ec);
  }
  return !ec;
}

// Runs the handler's producer. The first piece is held back; past it the
// headers go out (chunked, or close-delimited for HTTP/1.0) and every piece
// after them as it comes, so memory stays bounded and a client that does not
// read blocks the producer instead of growing a buffer. A HEAD request stops
// the producer once the body is past the first piece.
bool WriteStreamed(const Answer& a, const ResponseWriter& w, bool& keepAlive) {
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
    http::write_header(a.sock, sr, ec);
    started = true;
    return !ec;
  };
  const auto send = [&](std::string_view piece) {
    return chunked ? SendChunk(a.fd, piece) : SendRaw(a.fd, piece);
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
  return !chunked || SendRaw(a.fd, "0\r\n\r\n");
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

Server::Server(std::string address, Handler handler)
    : address_(std::move(address)), handler_(std::move(handler)) {}

Server::~Server() {
  std::lock_guard lock(mu_);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
}

utils::Error Server::ListenAndServe() {
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) return utils::Error(std::string(kErrServerClosed));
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
    return utils::Error(prefix + "socket: " + Errno(err));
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
    return utils::Error(prefix + "bind: " + Errno(bindErr));
  }
  if (::listen(fd, SOMAXCONN) < 0) {
    const int err = errno;
    ::close(fd);
    return utils::Error(prefix + "listen: " + Errno(err));
  }
  {
    std::lock_guard lock(mu_);
    if (shuttingDown_) {
      ::close(fd);
      return utils::Error(std::string(kErrServerClosed));
    }
    listener_ = fd;
    serving_ = true;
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
          return utils::Error(std::string(kErrServerClosed));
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
      return utils::Error("accept tcp " + address_ + ": " + Errno(err));
    }
    backoffMs = 0;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      if (shuttingDown_) {
        ::close(conn);
        continue;
      }
      conns_[conn] = ConnState::Idle;
    }
    try {
      std::thread(&Server::ServeConnection, this, conn).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep serving the others.
      ::close(conn);
      Forget(conn);
    }
  }
}

utils::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  for (const auto& [fd, state] : conns_) {
    if (state == ConnState::Idle) ::shutdown(fd, SHUT_RDWR);
  }
  if (!changed_.wait_until(lock, deadline, [&] { return conns_.empty(); })) {
    return utils::Error("context deadline exceeded");
  }
  return {};
}

bool Server::SetState(int fd, ConnState state) {
  std::lock_guard lock(mu_);
  if (shuttingDown_) return false;
  conns_[fd] = state;
  return true;
}

void Server::Forget(int fd) {
  std::lock_guard lock(mu_);
  conns_.erase(fd);
  changed_.notify_all();
}

void Server::ServeConnection(int fd) {
  boost::system::error_code ec;
  tcp::socket sock(IoContext());
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    Forget(fd);
    return;
  }

  boost::beast::flat_buffer buffer;
  std::unique_ptr<char[]> scratch;
  // Nothing a client sends may end the process: whatever escapes a request
  // ends this connection only.
  try {
    for (;;) {
      // Idle until the first byte of the next request arrives.
      if (buffer.size() == 0) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      }
      if (!SetState(fd, ConnState::Active)) break;

      http::request_parser<http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      // No limit, as the body is dropped. (Boost 1.74 compares a Content-Length
      // against boost::none as over the limit, so the largest value it is.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      if (!ReadHeader(sock, buffer, parser, ec)) {
        WriteStatusOnly(fd, "431 Request Header Fields Too Large");
        break;
      }
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::broken_pipe) {
        break;
      }
      if (ec == http::error::header_limit) {
        WriteStatusOnly(fd, "431 Request Header Fields Too Large");
        break;
      }
      if (ec) {
        WriteStatusOnly(fd, "400 Bad Request");
        break;
      }
      if (!parser.is_done()) {
        if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          WriteRaw(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        if (!scratch) scratch = std::make_unique<char[]>(kDiscardChunk);
        DiscardBody(sock, buffer, parser, scratch.get(), ec);
      }
      if (ec) {
        if (ec != asio::error::eof && ec != http::error::end_of_stream) {
          WriteStatusOnly(fd, "400 Bad Request");
        }
        break;
      }
      const auto& msg = parser.get();

      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      if (!ParseTarget(req.target, req)) {
        WriteStatusOnly(fd, "400 Bad Request");
        break;
      }
      req.headers.reserve(8);
      for (const auto& field : msg) {
        req.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
      }

      ResponseWriter w;
      handler_(req, w);

      bool keepAlive = msg.keep_alive();
      const Answer answer{sock, fd, msg.version(), req.method == "HEAD"};
      const bool sent = w.Producer()
                            ? WriteStreamed(answer, w, keepAlive)
                            : WriteBuffered(answer, w, keepAlive, std::move(w.MutableBody()));
      if (!sent || !keepAlive || !SetState(fd, ConnState::Idle)) break;
    }
  } catch (...) {
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  Forget(fd);
}

}  // namespace corvid::web
