#include "pkg/web/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace corvid::web {

WorkerPool::WorkerPool(Work serve, Work end, std::chrono::milliseconds idleLimit,
                       std::function<void()> emptied, std::function<void()> retiring)
    : serve_(std::move(serve)),
      end_(std::move(end)),
      emptied_(std::move(emptied)),
      retiring_(std::move(retiring)),
      idleLimit_(idleLimit) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  handedOver_.notify_all();
  threadEnded_.wait(lock, [&] { return threads_ == 0; });
}

bool WorkerPool::Run(int fd) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    if (waiting_ > queued_.size()) {
      queued_.push_back(fd);
      handedOver_.notify_one();
      return true;
    }
    ++threads_;
  }
  try {
    std::thread(&WorkerPool::work, this, fd).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    --threads_;
    threadEnded_.notify_all();
    return false;
  }
}

void WorkerPool::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  handedOver_.notify_all();
}

bool WorkerPool::Wait(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return threadEnded_.wait_until(lock, deadline, [&] { return threads_ == 0; });
}

std::size_t WorkerPool::Threads() {
  std::lock_guard lock(mu_);
  return threads_;
}

std::size_t WorkerPool::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_ - queued_.size();
}

void WorkerPool::work(int fd) {
  for (;;) {
    serve_(fd);
    {
      std::lock_guard lock(mu_);
      ++waiting_;
    }
    end_(fd);
    std::unique_lock lock(mu_);
    // What was handed over before a stop is still served: it was admitted.
    handedOver_.wait_for(lock, idleLimit_, [&] { return stopped_ || !queued_.empty(); });
    --waiting_;
    if (queued_.empty()) {
      // Still counted, so the pool outlives the calls below; and no longer
      // waiting, so nothing is handed to this thread meanwhile.
      if (retiring_) {
        lock.unlock();
        retiring_();
        lock.lock();
      }
      if (threads_ == 1 && emptied_) {
        lock.unlock();
        emptied_();
        lock.lock();
      }
      --threads_;
      // Notified under the lock: the destructor cannot return before this
      // thread has let go of the pool.
      threadEnded_.notify_all();
      return;
    }
    fd = queued_.front();
    queued_.pop_front();
  }
}

}  // namespace corvid::web
