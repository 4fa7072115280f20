/*
 * Opens a listening TCP socket from a "host:port" text. Listen splits and checks the address,
 * resolves it, then creates, binds and listens on the first result only, and finally asks the
 * system which port was bound. Each failure becomes an error text naming its step, and a socket
 * that could not be bound or listened on is closed before returning.
 */
#include "pkg/web/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace corvid::web {
namespace {

// The port `fd` is bound to; 0 when it cannot be told.
int boundPort(int fd) {
  // Large enough for either address family; the family filled in decides which layout to read.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return 0;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

// A socket for `res`, bound and listening; -1 with `err` set to the failed
// step's text.
int bindAndListen(const addrinfo& res, bool anyHost, const std::string& prefix, utils::Error& err) {
  // SOCK_CLOEXEC keeps the socket from being inherited by programs started through exec.
  const int fd = ::socket(res.ai_family, res.ai_socktype | SOCK_CLOEXEC, res.ai_protocol);
  if (fd < 0) {
    const int reason = errno;
    err = utils::Error(prefix + "socket: " + utils::SystemReason(reason));
    return -1;
  }
  // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
  // TIME_WAIT.
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Without a host, one IPv6 socket takes IPv4 connections too.
  if (res.ai_family == AF_INET6 && anyHost) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  const char* step = nullptr;
  if (::bind(fd, res.ai_addr, res.ai_addrlen) < 0) {
    step = "bind: ";
  } else if (::listen(fd, SOMAXCONN) < 0) {
    step = "listen: ";
  }
  if (step == nullptr) return fd;
  // Saved at once, as building the text and closing the socket may change errno.
  const int reason = errno;
  err = utils::Error(prefix + step + utils::SystemReason(reason));
  ::close(fd);
  return -1;
}

}  // namespace

utils::Error Listen(const std::string& address, int& fd, int& port) {
  std::string host, service;
  if (auto err = SplitHostPort(address, host, service)) {
    return utils::Error("listen tcp: " + err.Message());
  }
  addrinfo hints{};
  // With no host, the null node name and AI_PASSIVE yield the IPv6 wildcard address.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
      rc != 0) {
    return utils::Error("listen tcp: lookup " + host + ": " + gai_strerror(rc));
  }
  utils::Error err;
  fd = bindAndListen(*res, host.empty(), "listen tcp " + address + ": ", err);
  ::freeaddrinfo(res);
  if (fd < 0) return err;
  port = boundPort(fd);
  return {};
}

utils::Error SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  const auto fail = [&](std::string_view why) {
    return utils::Error("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon separates the port, so "[::1]:9100" splits into "[::1]" and "9100". An IPv6
  // host without brackets is refused below, as its end would be ambiguous.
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
  // The end check refuses trailing text such as "80x", and 65536 is over the range. The outputs
  // are assigned only after this.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) {
    return fail("invalid port");
  }
  host = std::string(h);
  port = std::string(p);
  return {};
}

}  // namespace corvid::web
