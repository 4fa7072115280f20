#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace corvid::web {

// Threads that serve connections one at a time. A thread that has finished a
// connection waits for the next one, so that a busy server does not start
// and end a thread per connection; one that waits longer than the idle limit
// ends. Safe for concurrent use; the destructor waits until every thread has
// ended, so no thread outlives the pool.
class WorkerPool {
 public:
  using Work = std::function<void(int fd)>;

  // `serve(fd)` serves a connection; `end(fd)` then closes it, with the thread
  // already counted as waiting, so that a client that reconnects as soon as
  // it sees the close finds a thread to take it. `emptied`, when given, runs
  // on the last thread as it ends, before the pool counts it gone.
  // `retiring`, when given, runs on every thread as it ends, before `emptied`
  // and before the pool counts it gone: the place to let go of what a
  // library keeps per thread, which would otherwise be freed only as the
  // thread exits, when nothing waits for it any more.
  WorkerPool(Work serve, Work end, std::chrono::milliseconds idleLimit,
             std::function<void()> emptied = {}, std::function<void()> retiring = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Has `fd` served on a waiting thread, or on a new one when none waits.
  // False (and `fd` is the caller's) once stopped or when no thread could be
  // started.
  bool Run(int fd);
  // Takes no more work; waiting threads end at once, busy ones after their
  // connection.
  void Stop();
  // Waits until every thread has ended (after Stop, or the idle limit) or
  // `deadline` passes; true when none is left. A thread counts as ended once
  // `retiring` has returned on it: it then touches nothing but its own stack
  // and the C library's thread exit.
  bool Wait(std::chrono::steady_clock::time_point deadline);

  // Threads alive, busy or waiting.
  std::size_t Threads();
  // Threads waiting for a connection.
  std::size_t Waiting();

 private:
  // One thread's life: `fd`, then whatever is handed to it while it waits.
  void work(int fd);

  const Work serve_;
  const Work end_;
  const std::function<void()> emptied_;
  const std::function<void()> retiring_;
  const std::chrono::milliseconds idleLimit_;

  std::mutex mu_;
  std::condition_variable handedOver_;  // a descriptor was queued, or stopped
  std::condition_variable threadEnded_;
  bool stopped_ = false;
  std::size_t threads_ = 0;
  std::size_t waiting_ = 0;
  std::deque<int> queued_;  // handed over, not yet taken; never more than waiting_
};

}  // namespace corvid::web
