#pragma once

// A process as LXC starts a container's init: PID 1 of its own PID namespace,
// in a mount namespace (and, by choice, a network namespace) of its own,
// below an unshare that the test owns. Its root may be a tmpfs of a given
// size, mounted inside its own mount namespace only.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace corvid::testing_support {

class NamespacedInit {
 public:
  struct Options {
    bool ownNet = true;
    int rootMiB = 0;  // 0: the host's root
  };
  explicit NamespacedInit(Options options) : options_(options) {}
  ~NamespacedInit() {
    Reap();
    if (!root_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root_, ec);
    }
  }
  NamespacedInit(const NamespacedInit&) = delete;
  NamespacedInit& operator=(const NamespacedInit&) = delete;

  // Starts it; false with `why` when this machine cannot (not root, no
  // unshare, no busybox for a tmpfs root).
  bool Start(std::string& why) {
    if (::geteuid() != 0) {
      why = "needs root for new namespaces";
      return false;
    }
    if (std::system("command -v unshare >/dev/null && command -v nsenter >/dev/null && "
                    "command -v ip >/dev/null") != 0) {
      why = "unshare, nsenter or ip is not installed";
      return false;
    }
    std::string script = "set -e\n";
    std::string run = "exec sleep 600";
    if (options_.rootMiB > 0) {
      if (::access("/usr/bin/busybox", X_OK) != 0) {
        why = "busybox is not installed";
        return false;
      }
      char dir[] = "/tmp/corvid-init-XXXXXX";
      if (::mkdtemp(dir) == nullptr) {
        why = "no directory for the root";
        return false;
      }
      root_ = dir;
      script += "mount -t tmpfs -o size=" + std::to_string(options_.rootMiB) + "m tmpfs '" + root_ +
                "'\ncp /usr/bin/busybox '" + root_ + "/busybox'\n";
      run = "exec chroot '" + root_ + "' /busybox sleep 600";
    }
    // /proc is the host's: self is the host's id of this shell, PID 1 inside.
    script += "read -r pid rest < /proc/self/stat\necho $pid\n" + run + "\n";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    unshare_ = ::fork();
    if (unshare_ == 0) {
      ::dup2(out[1], 1);
      // unshare complains when its child is killed, as the test ends it.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      if (options_.ownNet) {
        ::execlp("unshare", "unshare", "--pid", "--fork", "--net", "--mount", "sh", "-c",
                 script.c_str(), static_cast<char*>(nullptr));
      } else {
        ::execlp("unshare", "unshare", "--pid", "--fork", "--mount", "sh", "-c", script.c_str(),
                 static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    init_ = std::atoi(line.c_str());
    if (init_ <= 0) why = "unshare made no namespaces (not allowed here?)";
    return init_ > 0;
  }

  // Ends the init and reaps unshare: the container has stopped.
  void Reap() {
    if (init_ > 0) ::kill(init_, SIGKILL);
    if (unshare_ > 0) ::waitpid(unshare_, nullptr, 0);
    unshare_ = 0;
  }

  // The init's id as the host sees it, and its parent's (unshare).
  pid_t Pid() const { return init_; }
  pid_t Unshare() const { return unshare_; }

  // Runs the shell command `command` in the init's network namespace; its
  // exit status.
  int InNet(const std::string& command) const {
    const std::string line = "nsenter -t " + std::to_string(init_) + " -n " + command;
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  Options options_;
  std::string root_;  // the tmpfs root's mount point, when there is one
  pid_t unshare_ = 0;
  pid_t init_ = 0;
};

}  // namespace corvid::testing_support
