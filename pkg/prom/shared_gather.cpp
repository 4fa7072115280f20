#include "pkg/prom/shared_gather.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "pkg/utils/deadline.h"

namespace corvid::prom {

std::shared_ptr<const Pieces> SharedGather::Round::MakeOnce(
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

utils::Error SharedGather::Gather(std::shared_ptr<const Round>& out, utils::Deadline deadline) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Round> round;
  if (running_ || next_) {
    // A gathering already running started before we came, and one not yet
    // started will have us: wait for that one.
    if (next_) {
      ++next_->scrapes_;
    } else {
      next_ = std::make_shared<Round>();
    }
    round = next_;
    if (round->scrapes_ == expected_) startCv_.notify_all();
    ++waiting_;
    round->cv_.wait(lock, [&] { return round->done_ || (!running_ && !round->led_); });
    --waiting_;
  } else {
    round = std::make_shared<Round>();
    next_ = round;
  }
  if (!round->done_) {
    // Nothing runs and our round has not started: we run it for everyone.
    round->led_ = true;
    HoldStart(*round, deadline, lock);
    next_.reset();
    Lead(*round, deadline, lock);
  }
  out = round;
  return round->err_;
}

utils::Error SharedGather::Gather(std::shared_ptr<const Families>& out, utils::Deadline deadline) {
  std::shared_ptr<const Round> round;
  utils::Error err = Gather(round, deadline);
  out = round->families_;
  return err;
}

std::size_t SharedGather::Waiting() {
  std::lock_guard lock(mu_);
  return waiting_;
}

void SharedGather::HoldStart(Round& round, utils::Deadline deadline,
                             std::unique_lock<std::mutex>& lock) {
  if (expected_ < 2 || round.scrapes_ >= expected_) return;
  // Long enough for the answers of a gathering to go out and their scrapers
  // to ask again; short enough that a held scrape is answered within about
  // three gatherings, and that the gathering keeps the time it needs before
  // the scrape's deadline.
  const utils::Clock::duration hold = std::min<utils::Clock::duration>(2 * lastTook_, kMaxHold);
  const utils::Deadline until = std::min(lastEnd_ + hold, deadline - lastTook_);
  startCv_.wait_until(lock, until, [&] { return round.scrapes_ >= expected_; });
}

void SharedGather::Lead(Round& round, utils::Deadline deadline,
                        std::unique_lock<std::mutex>& lock) {
  running_ = true;
  lock.unlock();
  const auto start = utils::Clock::now();
  std::shared_ptr<const Families> result = none_;
  utils::Error err;
  // Whatever happens, the round ends and the next may start: a gathering
  // left running would keep every later scrape waiting.
  try {
    auto families = std::make_shared<Families>();
    err = registry_.Gather(*families, deadline);
    result = std::move(families);
  } catch (const std::exception& e) {
    err = utils::Error(e.what());
  }
  const auto end = utils::Clock::now();
  lock.lock();
  round.families_ = std::move(result);
  round.err_ = std::move(err);
  round.done_ = true;
  running_ = false;
  // Those it served may come back, and those already waiting stay.
  expected_ = round.scrapes_ + (next_ ? next_->scrapes_ : 0);
  lastEnd_ = end;
  lastTook_ = end - start;
  // The scrapes of this round are answered; of those waiting for the next,
  // one is enough to start it, and the rest sleep on until it is done.
  round.cv_.notify_all();
  if (next_) next_->cv_.notify_one();
}

}  // namespace corvid::prom
