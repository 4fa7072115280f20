#include "pkg/prom/shared_gather.h"

#include <optional>
#include <utility>

namespace corvid::prom {

std::shared_ptr<const Pieces> SharedGather::Round::Made(
    int key, const std::function<bool(Pieces&)>& make) const {
  std::optional<std::promise<std::shared_ptr<const Pieces>>> promise;
  std::shared_future<std::shared_ptr<const Pieces>> future;
  {
    std::lock_guard lock(madeMu_);
    auto [it, first] = made_.try_emplace(key);
    if (first) {
      // Only the scrape that makes it needs a promise.
      promise.emplace();
      it->second = promise->get_future().share();
    }
    future = it->second;
  }
  if (promise) {
    // The others that ask for `key` wait on the future, not on the lock.
    auto pieces = std::make_shared<Pieces>();
    try {
      promise->set_value(make(*pieces) ? std::move(pieces) : nullptr);
    } catch (...) {
      promise->set_value(nullptr);
      throw;
    }
  }
  return future.get();
}

utils::Error SharedGather::Gather(std::shared_ptr<const Round>& out) {
  std::unique_lock lock(mu_);
  // A gathering already running started before we came: wait for the next.
  std::shared_ptr<Round> round;
  if (running_) {
    if (next_) {
      ++next_->scrapes_;
    } else {
      next_ = std::make_shared<Round>();
    }
    round = next_;
    ++waiting_;
    round->cv_.wait(lock, [&] { return round->done_ || !running_; });
    --waiting_;
  } else {
    round = std::make_shared<Round>();
  }
  if (!round->done_) {
    // Nothing runs and our round has not started: we run it for everyone.
    if (next_ == round) next_.reset();
    Lead(*round, lock);
  }
  out = round;
  return round->err_;
}

utils::Error SharedGather::Gather(std::shared_ptr<const Families>& out) {
  std::shared_ptr<const Round> round;
  utils::Error err = Gather(round);
  out = round->families_;
  return err;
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
  round.families_ = std::move(families);
  round.err_ = std::move(err);
  round.done_ = true;
  running_ = false;
  // The scrapes of this round are answered; of those waiting for the next,
  // one is enough to start it, and the rest sleep on until it is done.
  round.cv_.notify_all();
  if (next_) next_->cv_.notify_one();
}

}  // namespace corvid::prom
