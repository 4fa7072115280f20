#include "pkg/utils/parallel.h"

#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace corvid::utils {

void RunAll(std::span<const std::function<void()>> jobs) {
  if (jobs.empty()) return;
  // One slot per job: a worker's exception waits here for the join.
  std::vector<std::exception_ptr> thrown(jobs.size());
  std::size_t inlineFrom = jobs.size();
  {
    std::vector<std::jthread> workers;
    workers.reserve(jobs.size() - 1);
    for (std::size_t i = 1; i < jobs.size(); ++i) {
      try {
        workers.emplace_back([&job = jobs[i], &out = thrown[i]] {
          try {
            job();
          } catch (...) {
            out = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        inlineFrom = i;  // no thread to be had: the rest run here
        break;
      }
    }
    try {
      jobs[0]();
      for (std::size_t i = inlineFrom; i < jobs.size(); ++i) jobs[i]();
    } catch (...) {
      thrown[0] = std::current_exception();
    }
  }  // joins the workers
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace corvid::utils
