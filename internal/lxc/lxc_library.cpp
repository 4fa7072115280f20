#include "internal/lxc/lxc_library.h"

#include <dlfcn.h>
#include <lxc/lxccontainer.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

namespace corvid::lxc {
namespace {

// The threads that share one listing's state asks, and the asks that make a
// thread worth starting: at 60 containers four threads took 2.9 ms where one
// took 6.2 ms, eight 3.7 ms.
constexpr int kListingThreads = 4;
constexpr int kAsksPerThread = 16;

}  // namespace

// The entry points corvid calls; the container's own calls (init_pid,
// is_running) are members of struct lxc_container.
struct LxcLibrary::Api {
  decltype(&::lxc_container_new) containerNew;
  decltype(&::lxc_container_put) containerPut;
  decltype(&::list_active_containers) listActiveContainers;
  decltype(&::lxc_get_global_config_item) globalConfigItem;
};

LxcLibrary::LxcLibrary(std::string path) : path_(std::move(path)) {}

// The library stays mapped: a worker may still be in one of its calls.
LxcLibrary::~LxcLibrary() = default;

LxcLibrary& LxcLibrary::Shared() {
  // Never destroyed: a worker may still be in a call at exit.
  static LxcLibrary* const library = new LxcLibrary(kSoname);
  return *library;
}

bool LxcLibrary::Load() const {
  std::call_once(once_, [this] {
    void* handle = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failure_ = utils::Error("loading " + path_ + ": " + (why != nullptr ? why : "failed"));
      tried_.store(true, std::memory_order_release);
      return;
    }
    auto api = std::make_unique<Api>();
    const auto find = [&](auto& entry, const char* name) {
      entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(handle, name));
      if (entry == nullptr && !failure_) failure_ = utils::Error(path_ + " has no " + name);
    };
    find(api->containerNew, "lxc_container_new");
    find(api->containerPut, "lxc_container_put");
    find(api->listActiveContainers, "list_active_containers");
    find(api->globalConfigItem, "lxc_get_global_config_item");
    if (!failure_) api_ = std::move(api);
    tried_.store(true, std::memory_order_release);
  });
  return api_ != nullptr;
}

std::optional<utils::Error> LxcLibrary::TakeFailure() const {
  if (!tried_.load(std::memory_order_acquire) || !failure_) return std::nullopt;
  if (told_.exchange(true)) return std::nullopt;
  return failure_;
}

std::string LxcLibrary::DefaultLxcPath() const {
  const Api* lxc = api();
  const char* path = lxc != nullptr ? lxc->globalConfigItem("lxc.lxcpath") : nullptr;
  return path != nullptr ? path : "/var/lib/lxc";
}

int LxcLibrary::InitPidNow(const std::string& lxcpath, const std::string& name) const {
  const Api* lxc = api();
  if (lxc == nullptr) return 0;
  lxc_container* c = lxc->containerNew(name.c_str(), lxcpath.c_str());
  if (c == nullptr) return 0;
  const pid_t pid = c->init_pid(c);
  lxc->containerPut(c);
  return pid > 0 ? pid : 0;
}

utils::Error LxcLibrary::RunningNow(const std::string& lxcpath, std::vector<std::string>& names,
                                    const RunningHints& hints) const {
  names.clear();
  const Api* lxc = api();
  if (lxc == nullptr) return utils::Error("liblxc: " + failure_.Message());
  char** active = nullptr;
  // The containers whose command socket is up, read from the kernel's list
  // of unix sockets: no monitor asked yet.
  const int n = lxc->listActiveContainers(lxcpath.c_str(), &active, nullptr);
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
      if (hints.known && hints.known(active[i])) {
        running[static_cast<std::size_t>(i)] = 1;
        continue;
      }
      lxc_container* c = lxc->containerNew(active[i], lxcpath.c_str());
      if (c == nullptr) continue;
      const bool runs = c->is_running(c);
      running[static_cast<std::size_t>(i)] = runs;
      // Its init, so that the next listing need not ask again while it lives.
      if (runs && hints.learned) {
        const pid_t pid = c->init_pid(c);
        if (pid > 0) hints.learned(active[i], pid);
      }
      lxc->containerPut(c);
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
  // No library, no monitor to ask: every answer is "none", at once.
  if (!library_.Load()) {
    std::vector<InitAnswer> none(names.size());
    for (InitAnswer& a : none) a.kind = InitAnswer::Kind::kAnswered;
    return none;
  }
  using Calls = PendingCalls<int>;
  std::vector<Calls::Call> calls;
  calls.reserve(names.size());
  for (const std::string& name : names) {
    calls.push_back({lxcpath + "/" + name, [this, lxcpath, name] {
                       initAsks_.fetch_add(1, std::memory_order_relaxed);
                       return library_.InitPidNow(lxcpath, name);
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
                                  std::vector<std::string>& names, RunningHints hints) {
  using Calls = PendingCalls<Listed>;
  names.clear();
  if (!library_.Load()) return library_.RunningNow(lxcpath, names);  // its failure
  std::vector<Calls::Call> calls;
  calls.push_back({lxcpath, [&library = library_, lxcpath, hints = std::move(hints)] {
                     Listed got;
                     got.err = library.RunningNow(lxcpath, got.names, hints);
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
