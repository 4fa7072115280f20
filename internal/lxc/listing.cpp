#include "internal/lxc/listing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "pkg/utils/file.h"

extern char** environ;

namespace corvid::lxc {
namespace {

constexpr const char* kListArgument = "--running";
// How long the output may stay open once the listing itself has exited: only
// something it started can hold it, and what that writes is not a listing.
constexpr std::chrono::milliseconds kOutputGrace(1000);

using utils::Clock;

utils::Error systemError(std::string_view op, std::string_view path, int err) {
  return utils::PathError(op, path, err);
}

// Why this process cannot run `path`, as exec would say it; 0 when it can.
// A directory gets EISDIR, which says more than exec's EACCES.
int whyNotRunnable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

// True for the reasons that mean nothing is there to run.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// Finds `command` as a shell would on PATH (an empty entry is the current
// directory), except that a match only reachable through a relative entry is
// refused: the program run must not depend on the working directory. A file
// that is there but cannot be run is passed over for a later entry; when no
// entry has one to run, its reason is the error ("permission denied"), so
// that the operator is sent to that file and not told it is missing. A
// command with a "/" is taken as it is.
utils::Error lookPath(const std::string& command, std::string& found) {
  if (command.find('/') != std::string::npos) {
    if (const int err = whyNotRunnable(command)) return systemError("start", command, err);
    found = command;
    return {};
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env == nullptr ? std::string_view() : std::string_view(env);
  std::string relativeMatch, unrunnable;
  int unrunnableErr = 0;
  std::size_t pos = 0;
  while (!path.empty() && pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string dir(path.substr(pos, end - pos));
    pos = end + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + command;
    const bool relative = dir.front() != '/';
    if (const int err = whyNotRunnable(candidate)) {
      if (!absent(err) && !relative && unrunnableErr == 0) {
        unrunnable = std::move(candidate);
        unrunnableErr = err;
      }
      continue;
    }
    if (!relative) {
      found = std::move(candidate);
      return {};
    }
    if (relativeMatch.empty()) relativeMatch = std::move(candidate);
  }
  if (!relativeMatch.empty()) {
    return utils::Error(command + ": found only through a relative PATH entry (" + relativeMatch +
                        "), refused");
  }
  if (unrunnableErr != 0) return systemError("start", unrunnable, unrunnableErr);
  return utils::Error(command + ": executable file not found in $PATH");
}

// The interpreter a script names on its "#!" line; empty for anything else.
std::string scriptInterpreter(const std::string& program) {
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  const std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (head.rfind("#!", 0) != 0) return {};
  const std::size_t start = head.find_first_not_of(" \t", 2);
  if (start == std::string::npos) return {};
  const std::size_t end = head.find_first_of(" \t\n", start);
  return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Why `program`, which is there and may be run, could not start. exec blames
// the program for what is wrong with the interpreter of a script (missing:
// "no such file or directory"; not runnable: "permission denied"), which
// would send the operator to a file that is fine: name the interpreter then.
utils::Error startError(const std::string& program, int err) {
  if (err == ENOENT || err == EACCES) {
    const std::string interpreter = scriptInterpreter(program);
    if (!interpreter.empty()) {
      if (const int why = whyNotRunnable(interpreter)) {
        return utils::Error("start " + program + ": interpreter " + interpreter + ": " +
                            utils::SystemReason(why));
      }
    } else if (err == ENOENT && whyNotRunnable(program) == 0) {
      return utils::Error("start " + program +
                          ": no such file or directory (the program is there: the loader it "
                          "names is missing)");
    }
  }
  return systemError("start", program, err);
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Starts `program` with the arguments `args` as the leader of a new process
// group, stdin and stderr on /dev/null and stdout on `outFd`. The child gets
// no other descriptor of ours, an empty signal mask and the default action
// for the signals this process handles or ignores.
int spawnChild(const std::string& program, const std::string& argv0,
               const std::vector<std::string>& args, int outFd, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  err = posix_spawnattr_init(&attr);
  if (err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP;
  if (err == 0) err = posix_spawnattr_setflags(&attr, flags);
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &empty);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (err == 0) err = posix_spawnattr_setpgroup(&attr, 0);  // a group led by the child
  if (err == 0) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(argv0.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    err = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// How waiting for a run ended.
enum class WaitEnd {
  Done,        // the child exited and its output closed
  TimedOut,    // the child had not exited by the end of the run
  LeftOpen,    // the child exited, something it started held the output open
  TooLarge,    // the output passed kMaxListingOutput
  Stopped,     // the exporter is stopping
  ReadFailed,  // reading the output failed (readErr)
  WaitFailed,  // the child's status could not be waited for (waitErr)
};

// One run of the listing: its child, its output and how the wait ended.
struct Run {
  pid_t pid = 0;
  int outFd = -1;
  int pidFd = -1;  // readable once the child has exited; -1 before Linux 5.3
  bool exited = false;
  bool outputOpen = true;
  Clock::time_point exitTime{};
  int readErr = 0;
  int waitErr = 0;
  bool tooLarge = false;  // the output passed kMaxListingOutput
  WaitEnd end = WaitEnd::Done;
};

// Notes the child's exit without reaping it: while it stays a zombie its pid
// still names the group, so killing the group cannot hit anyone else.
void checkExit(Run& run) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid != run.pid) return;  // still running
      run.exited = true;
      run.exitTime = Clock::now();
      return;
    }
    if (errno == EINTR) continue;
    // The status is lost (SIGCHLD ignored, say): the kernel reaped it.
    run.waitErr = errno;
    run.exited = true;
    return;
  }
}

// Reads what is there; notes the end of the output, a read failure or output
// past the limit, of which one byte more than the limit is read.
void drain(Run& run, std::string& out) {
  for (;;) {
    constexpr std::size_t kChunk = 64 * 1024;
    const std::size_t size = out.size();
    if (size > kMaxListingOutput) {
      run.tooLarge = true;
      return;
    }
    const std::size_t room = std::min(kChunk, kMaxListingOutput + 1 - size);
    out.resize(size + room);
    const ssize_t n = ::read(run.outFd, out.data() + size, room);
    out.resize(size + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) continue;
    if (n == 0) {
      run.outputOpen = false;
    } else if (errno != EAGAIN && errno != EINTR) {
      run.readErr = errno;
    }
    return;
  }
}

// Waits until the child has exited and its output has closed, or until
// `end`, the output's grace after the exit, a read failure or the stop.
void waitForChild(Run& run, Clock::time_point end, std::string& out) {
  int pause = 1;  // ms between exit checks when no pidfd tells
  for (;;) {
    if (!run.exited) checkExit(run);
    if (run.waitErr != 0) {
      run.end = WaitEnd::WaitFailed;
      return;
    }
    if (run.exited && !run.outputOpen) {
      run.end = WaitEnd::Done;
      return;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) {
      run.end = run.exited ? WaitEnd::LeftOpen : WaitEnd::TimedOut;
      return;
    }
    if (run.exited && now >= run.exitTime + kOutputGrace) {
      run.end = WaitEnd::LeftOpen;
      return;
    }
    Clock::time_point until = run.exited ? std::min(end, run.exitTime + kOutputGrace) : end;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    wait = std::min<std::int64_t>(wait, run.exited || run.pidFd >= 0 ? 1000 : pause);
    pause = std::min(pause * 2, 20);

    pollfd fds[3];
    nfds_t n = 0;
    const int stopFd = utils::StopFd();
    if (stopFd >= 0) fds[n++] = {stopFd, POLLIN, 0};
    const nfds_t outIndex = n;
    if (run.outputOpen) fds[n++] = {run.outFd, POLLIN, 0};
    if (!run.exited && run.pidFd >= 0) fds[n++] = {run.pidFd, POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      run.readErr = errno;
      run.end = WaitEnd::ReadFailed;
      return;
    }
    if (utils::Stopping()) {
      run.end = WaitEnd::Stopped;
      return;
    }
    if (ready <= 0) continue;
    if (run.outputOpen && fds[outIndex].revents != 0) {
      drain(run, out);
      if (run.readErr != 0) {
        run.end = WaitEnd::ReadFailed;
        return;
      }
      if (run.tooLarge) {
        run.end = WaitEnd::TooLarge;
        return;
      }
    }
  }
}

// Kills whatever is left of the group and reaps the child.
void endGroup(Run& run, int& status) {
  if (!run.exited) ::kill(run.pid, SIGKILL);
  ::kill(-run.pid, SIGKILL);
  if (run.end == WaitEnd::WaitFailed) return;
  while (::waitpid(run.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

utils::Error outcome(const Run& run, int status, const std::string& name,
                     std::chrono::milliseconds timeout, bool byDeadline) {
  switch (run.end) {
    case WaitEnd::Stopped:
      return utils::Error(name + ": killed, the exporter is stopping");
    case WaitEnd::ReadFailed:
      return systemError("read output of", name, run.readErr);
    case WaitEnd::WaitFailed:
      return systemError("wait for", name, run.waitErr);
    case WaitEnd::TimedOut:
      if (byDeadline) return utils::Error(name + ": no exit by the scrape deadline, killed");
      return utils::Error(name + ": no exit after " + durationText(timeout) + ", killed");
    case WaitEnd::LeftOpen:
      // Exited, but something it started still held the output open.
      return utils::Error(name + ": output still open after exit, killed what holds it");
    case WaitEnd::TooLarge:
      return utils::Error(name + ": output over " + std::to_string(kMaxListingOutput >> 20) +
                          " MiB, killed");
    case WaitEnd::Done:
      break;
  }
  if (WIFSIGNALED(status)) {
    const char* sig = sigabbrev_np(WTERMSIG(status));
    return utils::Error(
        name + ": killed by signal " +
        (sig != nullptr ? std::string("SIG") + sig : std::to_string(WTERMSIG(status))));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return utils::Error(name + ": exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return {};
}

}  // namespace

utils::Error RunListing(const std::string& command, std::chrono::milliseconds timeout,
                        utils::Deadline deadline, std::string& out) {
  static const std::vector<std::string> kRunning = {kListArgument};
  return RunLxcTool(command, kRunning, timeout, deadline, out);
}

utils::Error RunLxcTool(const std::string& command, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout, utils::Deadline deadline,
                        std::string& out) {
  out.clear();
  const Clock::time_point start = Clock::now();
  const bool byDeadline = deadline - start < timeout;
  const Clock::time_point end = byDeadline ? deadline : start + timeout;
  if (utils::Stopping()) return utils::Error(command + ": not started, the exporter is stopping");
  if (end <= start) return utils::Error(command + ": not started, the scrape deadline has passed");

  std::string program;
  if (auto err = lookPath(command, program)) return err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return systemError("pipe for", command, errno);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);

  Run run;
  run.outFd = fds[0];
  const int spawnErr = spawnChild(program, command, args, fds[1], run.pid);
  ::close(fds[1]);
  if (spawnErr != 0) {
    ::close(fds[0]);
    return startError(program, spawnErr);
  }
  run.pidFd = static_cast<int>(::syscall(SYS_pidfd_open, run.pid, 0));

  waitForChild(run, end, out);
  int status = 0;
  endGroup(run, status);
  ::close(run.outFd);
  if (run.pidFd >= 0) ::close(run.pidFd);

  utils::Error err = outcome(run, status, command, timeout, byDeadline);
  if (err) out.clear();
  return err;
}

}  // namespace corvid::lxc
