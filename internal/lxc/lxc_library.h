#pragma once

// Questions to LXC asked through liblxc, in this process: a container's init
// from its monitor, and the running containers of an lxcpath. liblxc's calls
// block until the monitor answers, so each is made on a worker thread and
// waited for only until the scrape's deadline or the ask's own bound; an ask
// still out is not made again for the same container until it has returned.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/lxc/pending_calls.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// LXC's default lxcpath as liblxc reads it from its configuration
// ("/var/lib/lxc" for root unless lxc.conf says otherwise).
std::string LibraryDefaultLxcPath();

// Blocking: the init process id of container `name` of `lxcpath` as its
// monitor gives it; 0 when no monitor answers for it (not running).
int LibraryInitPidNow(const std::string& lxcpath, const std::string& name);

// True for a container known to run without asking its monitor: its init,
// remembered from an earlier scrape, still lives. Called from several
// threads at once.
using KnownRunning = std::function<bool(const char* name)>;

// Blocking: the containers of `lxcpath` whose monitor is up and says they
// run, as `lxc-ls --running` lists them; in the library's order. The
// monitor of a container that `known` (when set) knows to run is not asked.
utils::Error LibraryRunningNow(const std::string& lxcpath, std::vector<std::string>& names,
                               const KnownRunning& known = {});

// The process's asks through liblxc, kept across scrapes so that an ask
// still out is known to the next scrape. Safe for concurrent use.
class LibraryAsks {
 public:
  // How long one ask may take when the scrape's deadline is later.
  static constexpr std::chrono::milliseconds kAskBound{1000};
  // The asks for inits one scrape has out at once: each waits mostly on the
  // monitor's wake-up, so a few in flight cut a large host's wait.
  static constexpr std::size_t kAskThreads = 4;

  struct InitAnswer {
    enum class Kind {
      kAnswered,  // pid: the init, 0 when the monitor named none
      kLate,      // the ask did not return within its bound or the deadline
      kPending,   // the previous ask for it has not returned: none made
      kNoThread,  // no worker could be started
    };
    Kind kind = Kind::kLate;
    int pid = 0;
  };

  // The process's one instance.
  static LibraryAsks& Shared();

  InitAnswer InitPid(const std::string& lxcpath, const std::string& name, utils::Deadline deadline);
  // The same for each of `names`, handed to the workers at once and up to
  // kAskThreads out at a time, each bounded as InitPid's (kAskBound from its
  // own start); the answers in the order of `names`.
  std::vector<InitAnswer> InitPids(const std::string& lxcpath,
                                   const std::vector<std::string>& names, utils::Deadline deadline);
  // The running containers of `lxcpath`; an error when the ask did not
  // return in time or is still out from an earlier scrape. `known` as for
  // LibraryRunningNow; it may be called after this returns.
  utils::Error Running(const std::string& lxcpath, utils::Deadline deadline,
                       std::vector<std::string>& names, KnownRunning known = {});

  // The asks started that have not returned.
  std::size_t Pending() const { return inits_.Pending() + lists_.Pending(); }
  // The asks for an init started since the process began.
  std::size_t InitAsks() const { return initAsks_.load(std::memory_order_relaxed); }

 private:
  struct Listed {
    utils::Error err;
    std::vector<std::string> names;
  };
  // A scrape's asks come together, scrapes seconds apart: idle workers end
  // soon, so that a process between scrapes holds none.
  static constexpr std::chrono::milliseconds kIdleWorker{2000};
  PendingCalls<int> inits_{kIdleWorker};
  std::atomic<std::size_t> initAsks_{0};
  PendingCalls<Listed> lists_{kIdleWorker};
};

}  // namespace corvid::lxc
