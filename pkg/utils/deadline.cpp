#include "pkg/utils/deadline.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace corvid::utils {
namespace {

std::atomic<bool> stopping{false};

int stopFd() {
  // Never read: once written it stays readable for every poller.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

}  // namespace

void StopWaits() {
  stopping.store(true);
  if (const int fd = stopFd(); fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  }
}

bool Stopping() { return stopping.load(); }

int StopFd() { return stopFd(); }

}  // namespace corvid::utils
