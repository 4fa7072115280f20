#include "pkg/prom/shared_gather.h"

namespace corvid::prom {

utils::Error SharedGather::Gather(std::shared_ptr<const Families>& out) {
  std::unique_lock lock(mu_);
  // A gathering already running started before we came: wait for the next.
  std::shared_ptr<Round> round;
  if (running_) {
    if (!next_) next_ = std::make_shared<Round>();
    round = next_;
    ++waiting_;
    done_.wait(lock, [&] { return round->done || !running_; });
    --waiting_;
  } else {
    round = std::make_shared<Round>();
  }
  if (!round->done) {
    // Nothing runs and our round has not started: we run it for everyone.
    if (next_ == round) next_.reset();
    Lead(*round, lock);
  }
  out = round->families;
  return round->err;
}

std::size_t SharedGather::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void SharedGather::Lead(Round& round, std::unique_lock<std::mutex>& lock) {
  running_ = true;
  lock.unlock();
  auto families = std::make_shared<Families>();
  utils::Error err = registry_.Gather(*families);
  lock.lock();
  round.families = std::move(families);
  round.err = std::move(err);
  round.done = true;
  running_ = false;
  done_.notify_all();
}

}  // namespace corvid::prom
