#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "pkg/prom/families.h"
#include "pkg/prom/registry.h"

namespace corvid::prom::test {

// One gathered family, copied out of the gathering's buffers.
struct Gathered {
  MetricType type;
  std::string help;
  std::vector<std::vector<std::string>> labels;  // per sample: "name=value" pairs
  std::vector<double> values;                    // per sample
};

// Gathers `reg` and gives its families by name; a failed gathering fails the test.
inline std::map<std::string, Gathered> GatherAll(const Registry& reg) {
  Families families;
  const utils::Error err = reg.Gather(families);
  EXPECT_FALSE(err) << err.Message();
  std::map<std::string, Gathered> out;
  for (size_t i = 0; i < families.Size(); ++i) {
    const FamilyView f = families.Family(i);
    Gathered g{f.Type(), std::string(f.Help()), {}, {}};
    for (size_t s = 0; s < f.Size(); ++s) {
      const SampleView sample = f.Sample(s);
      std::vector<std::string> labels;
      for (size_t l = 0; l < sample.LabelCount(); ++l) {
        labels.push_back(std::string(sample.LabelName(l)) + "=" +
                         std::string(sample.LabelValue(l)));
      }
      g.labels.push_back(std::move(labels));
      g.values.push_back(sample.Value());
    }
    out.emplace(std::string(f.Name()), std::move(g));
  }
  return out;
}

// The value of the single unlabelled sample of `name`; fails the test when
// the family is missing or is not one unlabelled sample.
inline double SingleValue(const std::map<std::string, Gathered>& families,
                          const std::string& name) {
  const auto it = families.find(name);
  EXPECT_NE(it, families.end()) << name << " was not gathered";
  if (it == families.end()) return -1;
  EXPECT_EQ(it->second.values.size(), 1u) << name;
  EXPECT_TRUE(it->second.labels.empty() || it->second.labels[0].empty()) << name;
  return it->second.values.empty() ? -1 : it->second.values[0];
}

}  // namespace corvid::prom::test
