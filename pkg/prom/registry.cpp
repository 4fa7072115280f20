#include "pkg/prom/registry.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>

#include "pkg/prom/sample_buffer.h"
#include "pkg/utils/parallel.h"
#include "pkg/utils/text.h"

namespace corvid::prom {
namespace {

// Runs `collector` into `buffer`. What it throws (memory running out, say)
// fails this gathering like a reported failure: it must neither end the
// process from a worker thread nor leave the scrapes that share the
// gathering waiting for it.
void collectInto(Collector& collector, SampleBuffer::SizeHint& hint, SampleBuffer& buffer,
                 utils::Deadline deadline) {
  try {
    buffer.Reserve(hint);
    Sink sink(buffer, deadline);
    collector.Collect(sink);
  } catch (const std::exception& e) {
    buffer.AddError(std::string("collector failed: ") + e.what());
    return;
  } catch (...) {
    buffer.AddError("collector failed");
    return;
  }
  buffer.Remember(hint);
}

bool sameDesc(const Desc& a, const Desc& b) {
  return a.Help() == b.Help() && a.VariableLabels() == b.VariableLabels();
}

}  // namespace

utils::Error Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return utils::Error("cannot register a null collector");
  std::vector<const Desc*> announced;
  collector->Describe(announced);

  std::lock_guard lock(mu_);
  for (size_t i = 0; i < announced.size(); ++i) {
    const Desc& d = *announced[i];
    for (size_t j = 0; j < i; ++j) {
      if (announced[j]->Name() == d.Name()) {
        return utils::Error("descriptor " + utils::Quote(d.Name()) +
                            " is announced more than once by the same collector");
      }
    }
    for (const Desc* known : described_) {
      if (known->Name() != d.Name()) continue;
      if (sameDesc(*known, d)) {
        return utils::Error("duplicate metrics collector registration attempted: " +
                            utils::Quote(d.Name()) + " is already registered");
      }
      return utils::Error("a previously registered descriptor with the same name as " +
                          utils::Quote(d.Name()) +
                          " has different label names or a different help string");
    }
  }
  described_.insert(described_.end(), announced.begin(), announced.end());
  collectors_.push_back(Entry{std::move(collector), std::make_shared<SampleBuffer::SizeHint>()});
  return {};
}

void Registry::MustRegister(std::shared_ptr<Collector> collector) {
  if (utils::Error err = Register(std::move(collector))) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::abort();
  }
}

utils::Error Registry::Gather(Families& out, utils::Deadline deadline) const {
  std::vector<Entry> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = collectors_;
  }

  // The first collector runs on this thread, every other one beside it
  // (utils::RunAll); each writes to its own buffer, so the sample path takes
  // no lock.
  std::vector<SampleBuffer> runs(snapshot.size());
  std::vector<std::function<void()>> jobs;
  jobs.reserve(snapshot.size());
  for (size_t i = 0; i < snapshot.size(); ++i) {
    jobs.emplace_back([&entry = snapshot[i], &buffer = runs[i], deadline] {
      collectInto(*entry.collector, *entry.hint, buffer, deadline);
    });
  }
  utils::RunAll(jobs);

  return out.Build(runs);
}

}  // namespace corvid::prom
