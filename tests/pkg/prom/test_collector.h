/*
 * Turns plain functions into collectors, so a test can feed chosen samples to a registry without
 * writing a class. GatherFrom wraps each function through MakeCollector, registers them in a
 * short-lived Registry and gathers once into the caller's Families.
 */
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/prom/collector.h"
#include "pkg/prom/families.h"
#include "pkg/prom/registry.h"

namespace corvid::prom::testing {

// A collector whose Collect runs the given function.
class FuncCollector : public Collector {
 public:
  explicit FuncCollector(std::function<void(Sink&)> fn, std::vector<const Desc*> announced = {})
      : fn_(std::move(fn)), announced_(std::move(announced)) {}
  void Describe(std::vector<const Desc*>& out) const override {
    // Appends, so earlier entries in `out` stay; by default nothing is announced.
    out.insert(out.end(), announced_.begin(), announced_.end());
  }
  void Collect(Sink& sink) override { fn_(sink); }

 private:
  std::function<void(Sink&)> fn_;
  std::vector<const Desc*> announced_;
};

inline std::shared_ptr<Collector> MakeCollector(std::function<void(Sink&)> fn) {
  return std::make_shared<FuncCollector>(std::move(fn));
}

// Gathers a registry holding one collector per function, in order.
inline utils::Error GatherFrom(std::vector<std::function<void(Sink&)>> fns, Families& out) {
  Registry reg;
  for (auto& fn : fns) {
    // A refused registration returns before gathering, leaving `out` untouched.
    if (utils::Error err = reg.Register(MakeCollector(std::move(fn)))) return err;
  }
  return reg.Gather(out);
}

}  // namespace corvid::prom::testing
