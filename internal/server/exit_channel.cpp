/*
 * Works as a latch: the flag stays set, so a Wait after Close returns at once.
 */
#include "internal/server/exit_channel.h"

namespace corvid::server {

void ExitChannel::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ExitChannel::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

}  // namespace corvid::server
