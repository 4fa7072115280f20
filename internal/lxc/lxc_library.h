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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/lxc/pending_calls.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// What a listing through liblxc knows and learns of the containers' inits,
// so that a later listing need not ask their monitors. Both are called from
// several threads at once; either may be empty.
struct RunningHints {
  // True for a container known to run without asking its monitor: its
  // init, remembered from an earlier scrape, still lives.
  std::function<bool(const char* name)> known;
  // Told the init of a container whose monitor said it runs.
  std::function<void(const char* name, int pid)> learned;
};

// liblxc, loaded on first use instead of linked: a host that never asks
// through it never maps it nor the libraries it pulls in. Safe for
// concurrent use.
class LxcLibrary {
 public:
  // The name the package liblxc1 installs the library under.
  static constexpr const char* kSoname = "liblxc.so.1";

  // The library at `path` (a name the dynamic loader looks up, or a file).
  explicit LxcLibrary(std::string path);
  ~LxcLibrary();
  LxcLibrary(const LxcLibrary&) = delete;
  LxcLibrary& operator=(const LxcLibrary&) = delete;

  // The process's one instance, of kSoname.
  static LxcLibrary& Shared();

  // Loads the library at the first call; whether it is loaded. A library
  // that does not load is not tried again.
  bool Load() const;
  // Why it did not load: once, the first call after a load failed, so that
  // the process warns once; nothing otherwise.
  std::optional<utils::Error> TakeFailure() const;

  // LXC's default lxcpath as liblxc reads it from its configuration
  // ("/var/lib/lxc" for root unless lxc.conf says otherwise, or when the
  // library does not load).
  std::string DefaultLxcPath() const;
  // Blocking: the init process id of container `name` of `lxcpath` as its
  // monitor gives it; 0 when no monitor answers for it (not running) or the
  // library does not load.
  int InitPidNow(const std::string& lxcpath, const std::string& name) const;
  // Blocking: the containers of `lxcpath` whose monitor is up and says they
  // run, as `lxc-ls --running` lists them, in the library's order; an error
  // when the library does not load. The monitor of a container that
  // `hints.known` knows to run is not asked; that of one it does not is also
  // asked for the init, which `hints.learned` is told.
  utils::Error RunningNow(const std::string& lxcpath, std::vector<std::string>& names,
                          const RunningHints& hints = {}) const;

 private:
  struct Api;  // the entry points
  const Api* api() const { return Load() ? api_.get() : nullptr; }

  std::string path_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<Api> api_;
  mutable utils::Error failure_;
  mutable std::atomic<bool> tried_{false};  // the load was tried, and failure_ is set
  mutable std::atomic<bool> told_{false};   // TakeFailure gave the failure
};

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

  // Asks through `library`, which must outlive the asks.
  explicit LibraryAsks(const LxcLibrary& library = LxcLibrary::Shared()) : library_(library) {}

  // The process's one instance, asking through LxcLibrary::Shared().
  static LibraryAsks& Shared();
  const LxcLibrary& Library() const { return library_; }

  // The init of container `name`, asked on a worker; when the library does
  // not load, answered at once with 0, as when no monitor answers.
  InitAnswer InitPid(const std::string& lxcpath, const std::string& name, utils::Deadline deadline);
  // The same for each of `names`, up to kAskThreads asks out at once, each
  // bounded as InitPid's; the answers in the order of `names`.
  std::vector<InitAnswer> InitPids(const std::string& lxcpath,
                                   const std::vector<std::string>& names, utils::Deadline deadline);
  // The running containers of `lxcpath`; an error when the ask did not
  // return in time or is still out from an earlier scrape. `hints` as for
  // RunningNow; they may be called after this returns.
  utils::Error Running(const std::string& lxcpath, utils::Deadline deadline,
                       std::vector<std::string>& names, RunningHints hints = {});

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
  const LxcLibrary& library_;
  PendingCalls<int> inits_{kIdleWorker};
  std::atomic<std::size_t> initAsks_{0};
  PendingCalls<Listed> lists_{kIdleWorker};
};

}  // namespace corvid::lxc
