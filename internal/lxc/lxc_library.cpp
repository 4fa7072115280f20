#include "internal/lxc/lxc_library.h"

#include <lxc/lxccontainer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace corvid::lxc {
namespace {

// A container handle, let go with its reference.
struct ContainerPut {
  void operator()(lxc_container* c) const { lxc_container_put(c); }
};
using ContainerRef = std::unique_ptr<lxc_container, ContainerPut>;

// The threads that share one listing's state asks, and the asks that make a
// thread worth starting: at 60 containers four threads took 2.9 ms where one
// took 6.2 ms, eight 3.7 ms.
constexpr int kListingThreads = 4;
constexpr int kAsksPerThread = 16;

}  // namespace

std::string LibraryDefaultLxcPath() {
  const char* path = lxc_get_global_config_item("lxc.lxcpath");
  return path != nullptr ? path : "/var/lib/lxc";
}

int LibraryInitPidNow(const std::string& lxcpath, const std::string& name) {
  const ContainerRef c(lxc_container_new(name.c_str(), lxcpath.c_str()));
  if (c == nullptr) return 0;
  const pid_t pid = c->init_pid(c.get());
  return pid > 0 ? pid : 0;
}

utils::Error LibraryRunningNow(const std::string& lxcpath, std::vector<std::string>& names,
                               const KnownRunning& known) {
  names.clear();
  char** active = nullptr;
  // The containers whose command socket is up, read from the kernel's list
  // of unix sockets: no monitor asked yet.
  const int n = list_active_containers(lxcpath.c_str(), &active, nullptr);
  if (n < 0) return utils::Error("liblxc: listing the active containers of " + lxcpath + " failed");
  const std::unique_ptr<char*, void (*)(void*)> names_(active, std::free);
  // Active is not running: a container starting or stopping has its socket
  // up, and lxc-ls --running leaves it out. Each monitor is asked in turn;
  // the answer waits on the monitor's wake-up more than on this process, so
  // a few threads share the asks of a large host.
  std::vector<char> running(static_cast<std::size_t>(n), 0);
  std::atomic<int> next{0};
  const auto ask = [&] {
    for (int i; (i = next.fetch_add(1)) < n;) {
      // An init that lives is a container past starting and not stopped.
      if (known && known(active[i])) {
        running[static_cast<std::size_t>(i)] = 1;
        continue;
      }
      const ContainerRef c(lxc_container_new(active[i], lxcpath.c_str()));
      running[static_cast<std::size_t>(i)] = c != nullptr && c->is_running(c.get());
    }
  };
  std::vector<std::thread> helpers;
  const int threads = std::min(kListingThreads, (n + kAsksPerThread - 1) / kAsksPerThread);
  for (int t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(ask);
    } catch (const std::system_error&) {
      break;  // the asks left are this thread's
    }
  }
  ask();
  for (std::thread& t : helpers) t.join();
  for (int i = 0; i < n; ++i) {
    if (running[static_cast<std::size_t>(i)]) names.emplace_back(active[i]);
    std::free(active[i]);
  }
  return {};
}

LibraryAsks& LibraryAsks::Shared() {
  // Never destroyed: a worker may still be in a call at exit.
  static LibraryAsks* const asks = new LibraryAsks;
  return *asks;
}

LibraryAsks::InitAnswer LibraryAsks::InitPid(const std::string& lxcpath, const std::string& name,
                                             utils::Deadline deadline) {
  return InitPids(lxcpath, {name}, deadline).front();
}

std::vector<LibraryAsks::InitAnswer> LibraryAsks::InitPids(const std::string& lxcpath,
                                                           const std::vector<std::string>& names,
                                                           utils::Deadline deadline) {
  using Calls = PendingCalls<int>;
  std::vector<Calls::Call> calls;
  calls.reserve(names.size());
  for (const std::string& name : names) {
    calls.push_back({lxcpath + "/" + name, [this, lxcpath, name] {
                       initAsks_.fetch_add(1, std::memory_order_relaxed);
                       return LibraryInitPidNow(lxcpath, name);
                     }});
  }
  // All handed over at once, kAskThreads out at a time, each bounded from
  // its own start.
  std::vector<Calls::Answer> got = inits_.Run(std::move(calls), deadline, kAskThreads, kAskBound);
  std::vector<InitAnswer> answers(names.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    switch (got[i].outcome) {
      case Calls::Outcome::kReturned:
        answers[i] = {InitAnswer::Kind::kAnswered, got[i].result};
        break;
      case Calls::Outcome::kLate:
      case Calls::Outcome::kNotStarted:
        answers[i].kind = InitAnswer::Kind::kLate;
        break;
      case Calls::Outcome::kStillPending:
        answers[i].kind = InitAnswer::Kind::kPending;
        break;
      case Calls::Outcome::kNoThread:
        answers[i].kind = InitAnswer::Kind::kNoThread;
        break;
    }
  }
  return answers;
}

utils::Error LibraryAsks::Running(const std::string& lxcpath, utils::Deadline deadline,
                                  std::vector<std::string>& names, KnownRunning known) {
  using Calls = PendingCalls<Listed>;
  names.clear();
  std::vector<Calls::Call> calls;
  calls.push_back({lxcpath, [lxcpath, known = std::move(known)] {
                     Listed got;
                     got.err = LibraryRunningNow(lxcpath, got.names, known);
                     return got;
                   }});
  // The listing is bounded by the scrape's deadline only, as lxc-ls is.
  Calls::Answer got = std::move(lists_.Run(std::move(calls), deadline, 1).front());
  switch (got.outcome) {
    case Calls::Outcome::kReturned:
      break;
    case Calls::Outcome::kStillPending:
      return utils::Error("liblxc: the listing of " + lxcpath +
                          " asked by an earlier scrape has not returned");
    case Calls::Outcome::kNoThread:
      return utils::Error("liblxc: no thread to list " + lxcpath);
    case Calls::Outcome::kLate:
    case Calls::Outcome::kNotStarted:
      return utils::Error("liblxc: the listing of " + lxcpath + " did not end in time");
  }
  names = std::move(got.result.names);
  return got.result.err;
}

}  // namespace corvid::lxc
