#pragma once

// The texts of /proc's files that the tests read or make: the counters of an
// interface in net/dev, field 22 of PID/stat, btime of /proc/stat, and a
// made-up PID/stat.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace corvid::testing_support {

// The counters of interface `name` in a net/dev text, by column; empty when
// it is not there.
inline std::vector<std::uint64_t> NetDevCounters(const std::string& netDev,
                                                 const std::string& name) {
  std::istringstream in(netDev);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t start = line.find_first_not_of(' ');
    if (line.substr(start, colon - start) != name) continue;
    std::istringstream values(line.substr(colon + 1));
    std::vector<std::uint64_t> out;
    std::uint64_t v;
    while (values >> v) out.push_back(v);
    return out;
  }
  return {};
}

// Checks that container `name`'s lxc_network_*_total samples of interfaces
// `interfaces` lie between the net/dev texts read before and after the
// scrape, for each counter and its net/dev column. `value` gives a sample.
inline void ExpectNetworkBetween(const std::function<double(const std::string&)>& value,
                                 const std::string& name, const std::string& before,
                                 const std::string& after,
                                 const std::vector<std::string>& interfaces,
                                 const std::vector<std::pair<std::string, int>>& columns) {
  for (const std::string& interface : interfaces) {
    const auto low = NetDevCounters(before, interface), high = NetDevCounters(after, interface);
    ASSERT_EQ(low.size(), 16u) << before;
    ASSERT_EQ(high.size(), 16u) << after;
    for (const auto& [counter, column] : columns) {
      const double got = value("lxc_network_" + counter + "_total{name=\"" + name +
                               "\",interface=\"" + interface + "\"}");
      EXPECT_GE(got, static_cast<double>(low[column])) << interface << " " << counter;
      EXPECT_LE(got, static_cast<double>(high[column])) << interface << " " << counter;
    }
  }
}

// Field 22 of a /proc/PID/stat text (the start in clock ticks after boot),
// counted after the command name's last ')'.
inline std::uint64_t StartTicksIn(const std::string& pidStat) {
  std::istringstream in(pidStat.substr(pidStat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22; ++i) in >> field;
  return std::stoull(field);
}

// btime of a /proc/stat text; 0 when it has none.
inline std::uint64_t BootTimeIn(const std::string& procStat) {
  std::istringstream in(procStat);
  std::string key;
  std::uint64_t value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
  }
  return 0;
}

// A /proc/PID/stat text of process `pid` with `ticks` as field 22; its
// command name holds a ") ".
inline std::string FakePidStat(int pid, std::uint64_t ticks) {
  std::string s = std::to_string(pid) + " (my) init) S";
  for (int field = 4; field <= 52; ++field) {
    s += ' ';
    s += field == 22 ? std::to_string(ticks) : "0";
  }
  return s + "\n";
}

}  // namespace corvid::testing_support
