#pragma once

// Calls that may block for minutes (statvfs of a file system whose server
// is gone), made on worker threads so that a scrape waits for them only
// until its deadline, and each made again only once the previous one for the
// same key (a container) has returned: a server that never answers holds at
// most one thread per key, however many scrapes ask.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "pkg/utils/deadline.h"

namespace corvid::lxc {

// Result: what a call gives, copied to the waiter. Safe for concurrent use.
template <typename Result>
class PendingCalls {
  struct Call;
  struct State;

 public:
  // The work: must not throw. What it owns (a descriptor, say) lives until it
  // returns, which may be after the scrape that started it has ended.
  using Work = std::function<Result()>;

  // A started call, to wait for. It keeps what the call needs alive, so it
  // may outlive the PendingCalls that made it.
  class Ticket {
   public:
    explicit operator bool() const { return call_ != nullptr; }

   private:
    friend class PendingCalls;
    std::shared_ptr<State> state_;
    std::shared_ptr<Call> call_;
  };

  enum class Start {
    kStarted,       // the ticket waits for it
    kStillPending,  // the key's previous call has not returned: not started
    kNoThread,      // no worker could be started: not started
  };

  // Idle workers end after `idleTimeout` without work.
  explicit PendingCalls(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30))
      : state_(std::make_shared<State>()) {
    state_->idleTimeout = idleTimeout;
  }
  // Idle workers end now; one that is in a call ends when the call returns.
  ~PendingCalls() {
    const std::lock_guard lock(state_->mu);
    state_->closing = true;
    state_->work.notify_all();
  }
  PendingCalls(const PendingCalls&) = delete;
  PendingCalls& operator=(const PendingCalls&) = delete;

  // Starts `work` for `key` on a worker unless the key's previous call has
  // not returned yet.
  Start Begin(std::string key, Work work, Ticket& ticket) {
    ticket = Ticket{};
    State& s = *state_;
    const std::lock_guard lock(s.mu);
    if (s.keys.count(key) != 0) return Start::kStillPending;
    auto call = std::make_shared<Call>();
    call->key = key;
    call->work = std::move(work);
    s.queue.push_back(call);
    if (s.queue.size() > s.idle) {
      try {
        std::thread(&PendingCalls::serve, state_).detach();
      } catch (const std::system_error&) {
        s.queue.pop_back();
        return Start::kNoThread;
      }
      ++s.workers;
    } else {
      s.work.notify_one();
    }
    s.keys.insert(std::move(key));
    ticket.state_ = state_;
    ticket.call_ = std::move(call);
    return Start::kStarted;
  }

  // Waits until the ticket's call has returned, or `deadline` has passed
  // (utils::kNoDeadline: for as long as it takes). True, with its result in
  // `out`, when it returned; an empty ticket gives false at once.
  static bool Wait(const Ticket& ticket, utils::Deadline deadline, Result& out) {
    if (!ticket) return false;
    State& s = *ticket.state_;
    const Call& call = *ticket.call_;
    std::unique_lock lock(s.mu);
    const auto returned = [&] { return call.done; };
    if (deadline == utils::kNoDeadline) {
      s.finished.wait(lock, returned);
    } else if (!s.finished.wait_until(lock, deadline, returned)) {
      return false;
    }
    out = call.result;
    return true;
  }

  // The calls started that have not returned, and the worker threads alive.
  std::size_t Pending() const {
    const std::lock_guard lock(state_->mu);
    return state_->keys.size();
  }
  std::size_t Workers() const {
    const std::lock_guard lock(state_->mu);
    return state_->workers;
  }

 private:
  struct Call {
    std::string key;
    Work work;
    bool done = false;  // under State::mu
    Result result{};
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable work;      // a call was queued, or closing
    std::condition_variable finished;  // a call returned
    std::deque<std::shared_ptr<Call>> queue;
    std::unordered_set<std::string> keys;  // of the calls not returned
    std::size_t workers = 0;
    std::size_t idle = 0;  // workers waiting for a call
    bool closing = false;
    std::chrono::milliseconds idleTimeout{0};
  };

  // A worker: makes queued calls one after the other, and ends after the
  // idle time without one, or when the PendingCalls is dropped.
  static void serve(std::shared_ptr<State> state) {
    State& s = *state;
    std::unique_lock lock(s.mu);
    for (;;) {
      while (s.queue.empty()) {
        if (s.closing) {
          --s.workers;
          return;
        }
        ++s.idle;
        const bool woken =
            s.work.wait_for(lock, s.idleTimeout, [&] { return !s.queue.empty() || s.closing; });
        --s.idle;
        if (!woken) {
          --s.workers;
          return;
        }
      }
      std::shared_ptr<Call> call = std::move(s.queue.front());
      s.queue.pop_front();
      lock.unlock();
      Result result = call->work();
      // What the work owns is let go before the waiter hears of it.
      call->work = nullptr;
      lock.lock();
      call->result = std::move(result);
      call->done = true;
      s.keys.erase(call->key);
      s.finished.notify_all();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace corvid::lxc
