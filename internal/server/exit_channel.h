#pragma once

// The exit signal of the service: closed once, by whichever task ends the
// serving first, and waited for by the main task.

#include <condition_variable>
#include <mutex>

namespace corvid::server {

// Closed once; any number of waiters wake. Nothing is ever sent on it.
class ExitChannel {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace corvid::server
