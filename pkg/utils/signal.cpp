#include "pkg/utils/signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace corvid::utils {
namespace {

// Signal handlers may run on any thread; they only write the signal number
// to this pipe, which the watcher reads.
int g_signalPipe[2] = {-1, -1};

void OnSignal(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe means a signal is already waiting; this one can go.
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    default:
      return "signal";
  }
}

Error CatchSignals() {
  if (g_signalPipe[0] < 0) {
    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) {
      return Error(std::string("pipe: ") + std::strerror(errno));
    }
    ::fcntl(g_signalPipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return {};
}

Error HandleSignals(const std::function<void(int signal)>& callback) {
  if (Error err = CatchSignals()) return err;
  unsigned char signal = 0;
  while (::read(g_signalPipe[0], &signal, 1) < 0 && errno == EINTR) {
  }
  callback(signal);
  return {};
}

}  // namespace corvid::utils
