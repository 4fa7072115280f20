#pragma once

// Lets scrapes that arrive together share one gathering. A scrape waits for
// a gathering that started after it arrived, so every answer is fresh and
// nothing is kept between scrapes; a lone scrape gathers for itself, as if
// the registry were called directly. At most one gathering runs at a time.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "pkg/prom/families.h"
#include "pkg/prom/registry.h"
#include "pkg/utils/error.h"

namespace corvid::prom {

class SharedGather {
 public:
  explicit SharedGather(const Registry& registry) : registry_(registry) {}

  // The result of a gathering that started after this call; `out` is shared
  // with the other scrapes served by it and must not be changed.
  utils::Error Gather(std::shared_ptr<const Families>& out);

  // Scrapes waiting for a gathering that another one runs.
  std::size_t Waiting();

 private:
  // One gathering and the scrapes that wait for it; it lives as long as
  // the last of them holds it.
  struct Round {
    std::shared_ptr<const Families> families;
    utils::Error err;
    bool done = false;
  };
  // Runs the gathering of `round` with `lock` released, then wakes its waiters.
  void Lead(Round& round, std::unique_lock<std::mutex>& lock);

  const Registry& registry_;
  std::mutex mu_;
  std::condition_variable done_;
  bool running_ = false;
  std::size_t waiting_ = 0;
  std::shared_ptr<Round> next_;  // the gathering that scrapes arriving now wait for
};

}  // namespace corvid::prom
