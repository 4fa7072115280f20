#include "pkg/prom/shared_gather.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

#include "pkg/utils/deadline.h"

namespace corvid::prom {

const utils::Error ErrGatherWaitDeadline(
    "the scrape deadline passed while waiting for the gathering of another scrape");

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
  // A gathering already running started before we came, and one not yet
  // started will have us: we join that one, or open it.
  if (!next_) next_ = std::make_shared<Round>();
  const std::shared_ptr<Round> round = next_;
  std::condition_variable wake;
  // Of equal deadlines the last to come leads; any of them would do.
  const Members::iterator me = round->members_.emplace(deadline, &wake);
  ++round->scrapes_;
  if (round->scrapes_ == expected_) startCv_.notify_all();
  const auto mayLead = [&] {
    return !running_ && !round->led_ && std::prev(round->members_.end()) == me;
  };
  while (!round->done_) {
    if (!mayLead()) {
      const auto ready = [&] { return round->done_ || mayLead(); };
      ++waiting_;
      bool inTime = true;
      if (deadline == utils::kNoDeadline) {
        wake.wait(lock, ready);
      } else {
        inTime = wake.wait_until(lock, deadline, ready);
      }
      --waiting_;
      if (!inTime) {
        GiveUp(*round, me);
        auto none = std::make_shared<Round>();
        none->families_ = none_;
        none->err_ = ErrGatherWaitDeadline;
        none->done_ = true;
        out = std::move(none);
        return ErrGatherWaitDeadline;
      }
      continue;
    }
    // Nothing runs, our round has not started and no scrape in it has a
    // later deadline: we run it for everyone.
    round->led_ = true;
    if (!round->held_) {
      round->held_ = true;
      HoldStart(*round, deadline, lock);
      if (std::prev(round->members_.end()) != me) {
        // A scrape with a later deadline came while the start was held: the
        // round is gathered by its deadline, so it runs it.
        round->led_ = false;
        round->members_.rbegin()->second->notify_one();
        continue;
      }
    }
    next_.reset();
    Lead(*round, deadline, lock);
  }
  round->members_.erase(me);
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
  // the one with the latest deadline starts it, and the rest sleep on until
  // it is done.
  for (const auto& [until, wake] : round.members_) wake->notify_one();
  if (next_) next_->members_.rbegin()->second->notify_one();
}

void SharedGather::GiveUp(Round& round, Members::iterator member) {
  round.members_.erase(member);
  // A round that runs already served this scrape as it started.
  if (next_.get() != &round) return;
  --round.scrapes_;
  if (round.members_.empty()) {
    next_.reset();
    return;
  }
  // This scrape may have been the one to start it: the latest left may.
  if (!running_ && !round.led_) round.members_.rbegin()->second->notify_one();
}

}  // namespace corvid::prom
