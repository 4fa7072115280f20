#include "pkg/web/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <thread>
#include <type_traits>
#include <utility>

namespace corvid::web {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;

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

template <typename Stream>
void WriteRaw(Stream& stream, std::string_view data) {
  boost::system::error_code ec;
  asio::write(stream, asio::buffer(data.data(), data.size()), ec);
}

template <typename Stream>
void WriteStatusOnly(Stream& stream, std::string_view statusLine) {
  std::string text = "HTTP/1.1 ";
  text += statusLine;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += statusLine;
  WriteRaw(stream, text);
}

using TlsStream = asio::ssl::stream<tcp::socket&>;

// Bytes of the next request may already sit in the TLS layer, read from the
// socket with the last record; then the socket itself stays quiet.
bool Buffered(tcp::socket&) { return false; }
bool Buffered(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  return SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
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

Server::Server(std::string address, Handler handler, TlsContextSource tls)
    : address_(std::move(address)), handler_(std::move(handler)), tls_(std::move(tls)) {}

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

template <typename Stream>
void Server::ServeRequests(Stream& stream, int fd) {
  boost::system::error_code ec;
  boost::beast::flat_buffer buffer;
  bool firstRequest = true;
  // Nothing a client sends may end the process: whatever escapes a request
  // ends this connection only.
  try {
    for (;;) {
      // Idle until the first byte of the next request arrives. Over TLS the
      // first request often comes with the end of the handshake and is then
      // already out of the socket, so it is read without waiting.
      const bool first = std::exchange(firstRequest, false);
      if (buffer.size() == 0 && !(first && std::is_same_v<Stream, TlsStream>)&&!Buffered(stream)) {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
      }
      if (!SetState(fd, ConnState::Active)) break;

      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      http::read_header(stream, buffer, parser, ec);
      if (ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
          ec == asio::ssl::error::stream_truncated) {
        break;
      }
      if (ec == http::error::header_limit) {
        WriteStatusOnly(stream, "431 Request Header Fields Too Large");
        break;
      }
      if (ec == http::error::body_limit) {  // a Content-Length over the limit
        WriteStatusOnly(stream, "413 Request Entity Too Large");
        break;
      }
      if (ec) {
        WriteStatusOnly(stream, "400 Bad Request");
        break;
      }
      if (boost::beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        WriteRaw(stream, "HTTP/1.1 100 Continue\r\n\r\n");
      }
      http::read(stream, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        WriteStatusOnly(stream, "413 Request Entity Too Large");
        break;
      }
      if (ec) {
        if (ec != asio::error::eof && ec != http::error::end_of_stream) {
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

      const bool keepAlive = msg.keep_alive();
      http::response<http::string_body> res;
      res.version(msg.version());
      res.result(static_cast<unsigned>(w.Status()));
      {
        const std::string_view date = HttpDate();
        res.set(http::field::date, boost::beast::string_view(date.data(), date.size()));
      }
      for (const auto& h : w.Headers()) res.set(h.name, h.value);
      if (w.GetHeader("Content-Type").empty() && !w.Body().empty()) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      res.body() = std::move(w.MutableBody());
      res.keep_alive(keepAlive);
      res.prepare_payload();
      if (req.method == "HEAD") {
        http::response_serializer<http::string_body> sr{res};
        http::write_header(stream, sr, ec);
      } else {
        http::write(stream, res, ec);
      }
      if (ec || !keepAlive || !SetState(fd, ConnState::Idle)) break;
    }
  } catch (...) {
  }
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

  if (!tls_) {
    ServeRequests(sock, fd);
  } else if (const auto ctx = tls_()) {
    // The handshake throws only on resource failures; any fault ends this
    // connection alone.
    try {
      TlsStream stream(sock, *ctx);
      stream.handshake(TlsStream::server, ec);
      if (!ec) {
        ServeRequests(stream, fd);
        // Send close_notify but do not wait for the peer's: with reading
        // shut, the wait ends at once.
        ::shutdown(fd, SHUT_RD);
        stream.shutdown(ec);
      }
    } catch (...) {
    }
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
  Forget(fd);
}

}  // namespace corvid::web
