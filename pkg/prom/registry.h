#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "pkg/prom/collector.h"
#include "pkg/prom/families.h"
#include "pkg/utils/deadline.h"
#include "pkg/utils/error.h"

namespace corvid::prom {

// A set of collectors that is gathered as one. Safe for concurrent Gather.
class Registry {
 public:
  // Adds a collector. Collectors that announce descriptions are checked
  // against those already registered; the others are accepted unchecked.
  utils::Error Register(std::shared_ptr<Collector> collector);
  // Register for collectors the program cannot run without: a refusal is a
  // programming error, printed to standard error before the process aborts.
  void MustRegister(std::shared_ptr<Collector> collector);

  // Runs every collector (several at a time when there are several), applies
  // the consistency checks, and gives the families sorted by name with their
  // samples sorted by label values. Every collector's sink carries
  // `deadline`. On failure `out` holds nothing usable.
  utils::Error Gather(Families& out, utils::Deadline deadline = utils::kNoDeadline) const;

 private:
  // A collector and the sizes of its last run.
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::shared_ptr<SampleBuffer::SizeHint> hint;
  };

  mutable std::mutex mu_;
  std::vector<Entry> collectors_;
  std::vector<const Desc*> described_;
};

}  // namespace corvid::prom
