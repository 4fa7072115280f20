#pragma once

// Lets scrapes that arrive together share one gathering. A scrape waits for
// a gathering that started after it arrived, so every answer is fresh and
// nothing is kept between scrapes; a lone scrape gathers for itself, as if
// the registry were called directly. At most one gathering runs at a time.
// The scrapes served by one gathering may also share what is made from it
// (an encoded answer), so that each form is made once per gathering.
//
// Scrapes served together are answered together, and where their scrapers
// ask again at once they come back in a burst. The first of them to come back
// would start a gathering alone and the rest would queue behind it; so after
// a gathering that served several scrapes, the next one holds its start for a
// moment, until those scrapes and the ones already waiting have come, or
// twice the last gathering's time has passed since it ended. A lone scraper
// is never held.
//
// Each scrape has its own deadline. A gathering ends its work by the latest
// deadline of the scrapes it serves, and the scrape with that deadline runs
// it, so that no scrape gets fewer families than it would have gathered
// alone and no scrape runs a gathering past its own deadline. A scrape whose
// deadline passes while it waits gives up with ErrGatherWaitDeadline.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/prom/families.h"
#include "pkg/prom/registry.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::prom {

// What a scrape gets whose deadline passed while it waited for a gathering
// that another scrape runs.
extern const utils::Error ErrGatherWaitDeadline;

// Bytes made from one gathering, in the order they are sent.
using Pieces = std::vector<std::string>;

class SharedGather {
  using Members = std::multimap<utils::Deadline, std::condition_variable*>;

 public:
  // One gathering and the scrapes it serves; it lives as long as the last of
  // them holds it.
  class Round {
   public:
    const Families& Result() const { return *families_; }
    // The scrapes this gathering serves, fixed once it has started.
    std::size_t Scrapes() const { return scrapes_; }

    // What `make` fills for `key`: made by the first scrape that asks, while
    // the others that ask for the same key wait, and then shared by all of
    // them. Null when `make` gave false.
    std::shared_ptr<const Pieces> MakeOnce(int key, const std::function<bool(Pieces&)>& make) const;

   private:
    friend class SharedGather;
    std::shared_ptr<const Families> families_;
    utils::Error err_;
    bool done_ = false;
    std::size_t scrapes_ = 0;
    bool led_ = false;   // a scrape has taken the lead of this round
    bool held_ = false;  // its start has been held once
    // The scrapes that wait for this round, each with the condition it
    // sleeps on, by deadline: the last one leads. All are woken when the
    // round is done, the last one when it may start.
    Members members_;
    mutable std::mutex madeMu_;
    mutable std::map<int, std::shared_future<std::shared_ptr<const Pieces>>> made_;
  };

  explicit SharedGather(const Registry& registry)
      : registry_(registry), none_(std::make_shared<const Families>()) {}

  // The round of a gathering that started after this call; its result is
  // shared with the other scrapes it serves and must not be changed. The
  // gathering ends its work by a deadline not earlier than `deadline`;
  // ErrGatherWaitDeadline (and a round with no families) when `deadline`
  // passed before it was done.
  utils::Error Gather(std::shared_ptr<const Round>& out,
                      utils::Deadline deadline = utils::kNoDeadline);
  // The same, for callers that need only the families.
  utils::Error Gather(std::shared_ptr<const Families>& out,
                      utils::Deadline deadline = utils::kNoDeadline);

  // Scrapes waiting for a gathering that another one runs.
  std::size_t Waiting();

 private:
  static constexpr std::chrono::milliseconds kMaxHold{1000};

  // Holds the start of `round` while the scrapes of the last gathering may
  // still be coming back to it.
  void HoldStart(Round& round, utils::Deadline deadline, std::unique_lock<std::mutex>& lock);
  // Runs the gathering of `round` with `lock` released, then wakes its waiters.
  void Lead(Round& round, utils::Deadline deadline, std::unique_lock<std::mutex>& lock);
  // Takes the scrape `member` out of `round` when its deadline has passed.
  void GiveUp(Round& round, Members::iterator member);

  const Registry& registry_;
  const std::shared_ptr<const Families> none_;  // the result of a gathering that threw
  std::mutex mu_;
  bool running_ = false;
  std::size_t waiting_ = 0;
  // The gathering that scrapes arriving now wait for; it has not started.
  std::shared_ptr<Round> next_;
  // Wakes a held start once as many scrapes wait as are expected.
  std::condition_variable startCv_;
  // The scrapes a held start waits for: those the last gathering served and
  // those that were already waiting for the next one when it ended.
  std::size_t expected_ = 0;
  // The last gathering: when it ended and how long it took.
  utils::Clock::time_point lastEnd_{};
  utils::Clock::duration lastTook_{};
};

}  // namespace corvid::prom
