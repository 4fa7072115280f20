#pragma once

// A container monitor that never answers: LXC's command socket, the
// abstract unix socket "<lxcpath>/<name>/command", listening without ever
// accepting, so that a client connects and sends its command and then waits
// for an answer that does not come until the socket is closed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace corvid::lxc::testing_util {

class SilentMonitor {
 public:
  SilentMonitor(const std::string& lxcpath, const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string path = lxcpath + "/" + name + "/command";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract: a leading NUL, the name without a terminating one.
    std::memcpy(addr.sun_path + 1, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    ok_ = fd_ >= 0 && path.size() + 1 < sizeof(addr.sun_path) &&
          ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentMonitor() { Close(); }
  SilentMonitor(const SilentMonitor&) = delete;
  SilentMonitor& operator=(const SilentMonitor&) = delete;

  bool Ok() const { return ok_; }
  // Closing resets the connections not accepted: a waiting client returns.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace corvid::lxc::testing_util
