#pragma once

// Statistics files as a 6.x kernel writes them, with deterministic numbers,
// for the fixture host and the parser benchmarks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvid::bench {

// A small deterministic generator, so every run builds the same tree.
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // A value near `scale`, between a tenth of it and twice it.
  std::uint64_t around(std::uint64_t scale) {
    if (scale == 0) return 0;
    return scale / 10 + next() % (scale * 2 - scale / 10);
  }

 private:
  std::uint64_t state_;
};

inline void line(std::string& out, std::string_view key, std::uint64_t value) {
  out.append(key).append(" ").append(std::to_string(value)).append("\n");
}

// cpu.stat as a 6.x kernel writes it with the CPU controller enabled.
inline std::string cpuStat(Numbers& r) {
  std::string s;
  const std::uint64_t user = r.around(50'000'000'000ULL);
  const std::uint64_t system = r.around(9'000'000'000ULL);
  line(s, "usage_usec", user + system);
  line(s, "user_usec", user);
  line(s, "system_usec", system);
  line(s, "nice_usec", r.next() % 4 == 0 ? r.around(1'000'000) : 0);
  line(s, "core_sched.force_idle_usec", 0);
  const std::uint64_t periods = r.around(2'000'000);
  line(s, "nr_periods", periods);
  line(s, "nr_throttled", periods / (10 + r.next() % 90));
  line(s, "throttled_usec", r.around(400'000'000));
  line(s, "nr_bursts", 0);
  line(s, "burst_usec", 0);
  return s;
}

// memory.stat as a 6.x kernel writes it (memory controller, swap, zswap,
// transparent huge pages).
inline std::string memoryStat(Numbers& r) {
  struct Key {
    const char* name;
    std::uint64_t scale;  // 0: always zero
    bool bytes;           // a size in bytes: whole pages
  };
  static constexpr Key kKeys[] = {
      {"anon", 400ULL << 20, true},
      {"file", 900ULL << 20, true},
      {"kernel", 40ULL << 20, true},
      {"kernel_stack", 2ULL << 20, true},
      {"pagetables", 6ULL << 20, true},
      {"sec_pagetables", 0, true},
      {"percpu", 300ULL << 10, true},
      {"sock", 64ULL << 10, true},
      {"vmalloc", 16ULL << 10, true},
      {"shmem", 30ULL << 20, true},
      {"zswap", 0, true},
      {"zswapped", 0, true},
      {"file_mapped", 120ULL << 20, true},
      {"file_dirty", 200ULL << 10, true},
      {"file_writeback", 0, true},
      {"swapcached", 1ULL << 20, true},
      {"anon_thp", 60ULL << 20, true},
      {"file_thp", 0, true},
      {"shmem_thp", 0, true},
      {"inactive_anon", 350ULL << 20, true},
      {"active_anon", 80ULL << 20, true},
      {"inactive_file", 500ULL << 20, true},
      {"active_file", 400ULL << 20, true},
      {"unevictable", 0, true},
      {"slab_reclaimable", 20ULL << 20, true},
      {"slab_unreclaimable", 8ULL << 20, true},
      {"slab", 28ULL << 20, true},
      {"workingset_refault_anon", 3000, false},
      {"workingset_refault_file", 90000, false},
      {"workingset_activate_anon", 800, false},
      {"workingset_activate_file", 30000, false},
      {"workingset_restore_anon", 400, false},
      {"workingset_restore_file", 12000, false},
      {"workingset_nodereclaim", 0, false},
      {"pgdemote_kswapd", 0, false},
      {"pgdemote_direct", 0, false},
      {"pgdemote_khugepaged", 0, false},
      {"pgscan", 700000, false},
      {"pgsteal", 650000, false},
      {"pgscan_kswapd", 600000, false},
      {"pgscan_direct", 100000, false},
      {"pgscan_khugepaged", 0, false},
      {"pgsteal_kswapd", 560000, false},
      {"pgsteal_direct", 90000, false},
      {"pgsteal_khugepaged", 0, false},
      {"pgfault", 90'000'000, false},
      {"pgmajfault", 20000, false},
      {"pgrefill", 300000, false},
      {"pgactivate", 2'000'000, false},
      {"pgdeactivate", 250000, false},
      {"pglazyfree", 0, false},
      {"pglazyfreed", 0, false},
      {"zswpin", 0, false},
      {"zswpout", 0, false},
      {"zswpwb", 0, false},
      {"thp_fault_alloc", 3000, false},
      {"thp_collapse_alloc", 200, false},
      {"thp_swpout", 0, false},
      {"thp_swpout_fallback", 0, false},
  };
  std::string s;
  for (const Key& k : kKeys) {
    const std::uint64_t v = r.around(k.scale);
    line(s, k.name, k.bytes ? v / 4096 * 4096 : v);
  }
  return s;
}

// The block devices the fixture's io.stat files name: sda, a plain disk;
// nvme0n1, whose partition holds the LVM volume dm-0; dm-0; and dm-1, a
// volume of a disk the containers do not name.
inline constexpr const char* kIoDevices[] = {"8:0", "259:0", "253:0", "253:1"};

// io.stat: one line per device that the cgroup touched, 1 to 3 of them
// (`fixed` of them when above 0, the numbers drawn the same).
inline std::string ioStatOf(Numbers& r, std::size_t fixed) {
  const auto& kDevices = kIoDevices;
  const std::size_t drawn = 1 + r.next() % 3;
  const std::size_t devices = fixed > 0 ? std::min<std::size_t>(fixed, 4) : drawn;
  std::string s;
  for (std::size_t i = 0; i < devices; ++i) {
    s.append(kDevices[i]);
    s.append(" rbytes=").append(std::to_string(r.around(3'000'000'000ULL)));
    s.append(" wbytes=").append(std::to_string(r.around(8'000'000'000ULL)));
    s.append(" rios=").append(std::to_string(r.around(90'000)));
    s.append(" wios=").append(std::to_string(r.around(400'000)));
    s.append(" dbytes=").append(std::to_string(r.next() % 2 == 0 ? 0 : r.around(50'000'000)));
    s.append(" dios=").append(std::to_string(r.next() % 2 == 0 ? 0 : r.around(300)));
    s.append("\n");
  }
  return s;
}

inline std::string ioStat(Numbers& r) { return ioStatOf(r, 0); }

// cgroup.stat as a 6.x kernel writes it, with the per-controller counts.
inline std::string cgroupStat(Numbers& r) {
  static constexpr const char* kSubsys[] = {"cpuset", "cpu", "io", "memory", "pids"};
  const std::uint64_t descendants = 3 + r.next() % 40;
  std::string s;
  line(s, "nr_descendants", descendants);
  for (const char* c : kSubsys) line(s, std::string("nr_subsys_") + c, descendants + 1);
  line(s, "nr_dying_descendants", r.next() % 3);
  for (const char* c : kSubsys) line(s, std::string("nr_dying_subsys_") + c, 0);
  return s;
}

// The files that the optional groups read (limits, events, pressure), as a
// 6.x kernel writes them for a container with the memory, cpu and pids
// controllers enabled and PSI on, and the samples they give.
struct GroupFiles {
  std::vector<std::pair<std::string, std::string>> files;  // name, content
  // Samples per family, in the order of kGroupFamilies.
  std::array<int, 18> samples{};
};

// The groups' families, in the order GroupFiles counts their samples: those
// of corvid's limits table (kFamilies and the working set after it, in
// internal/metrics/lxc_limits.cpp; the fixture has no io.max, so none of
// the io.max families), of memory.events and of the pressure files. A family
// added to one of those tables is added here, with the samples the fixture's
// files give it.
inline constexpr std::array<std::string_view, 18> kGroupFamilies = {
    "lxc_memory_usage_bytes",
    "lxc_memory_peak_bytes",
    "lxc_memory_limit_bytes",
    "lxc_memory_high_bytes",
    "lxc_memory_swap_usage_bytes",
    "lxc_memory_swap_limit_bytes",
    "lxc_cpu_limit_cores",
    "lxc_cpu_weight",
    "lxc_pids_current",
    "lxc_pids_limit",
    "lxc_memory_working_set_bytes",
    "lxc_memory_events_total",
    "lxc_pressure_cpu_waiting_seconds_total",
    "lxc_pressure_cpu_stalled_seconds_total",
    "lxc_pressure_memory_waiting_seconds_total",
    "lxc_pressure_memory_stalled_seconds_total",
    "lxc_pressure_io_waiting_seconds_total",
    "lxc_pressure_io_stalled_seconds_total",
};

// A pressure file: the `some` and `full` lines with their averages and the
// totals in microseconds.
inline std::string pressure(Numbers& r, std::uint64_t scale) {
  std::string s;
  const std::uint64_t some = r.around(scale);
  s.append("some avg10=0.").append(std::to_string(r.next() % 90 + 10)).append(" avg60=0.31");
  s.append(" avg300=0.12 total=").append(std::to_string(some)).append("\n");
  s.append("full avg10=0.00 avg60=0.04 avg300=0.01 total=");
  s.append(std::to_string(some / (2 + r.next() % 8))).append("\n");
  return s;
}

// Container `index`'s group files. Limits are set on some containers and
// "max" (no limit, no sample) on the others, as on a host where only some
// containers are limited.
inline GroupFiles groupFiles(Numbers& r, int index) {
  GroupFiles g;
  const auto value = [](std::uint64_t v) { return std::to_string(v) + "\n"; };
  const auto add = [&](std::size_t family, std::string file, std::string content, int samples) {
    g.files.emplace_back(std::move(file), std::move(content));
    g.samples[family] += samples;
  };
  const std::uint64_t current = r.around(1ULL << 30) / 4096 * 4096;
  add(0, "memory.current", value(current), 1);
  add(1, "memory.peak", value(current + r.around(256ULL << 20) / 4096 * 4096), 1);
  const bool memLimit = index % 4 != 0;
  add(2, "memory.max", memLimit ? value(4ULL << 30) : "max\n", memLimit ? 1 : 0);
  const bool high = index % 3 == 1;
  add(3, "memory.high", high ? value(3ULL << 30) : "max\n", high ? 1 : 0);
  add(4, "memory.swap.current", value(r.next() % 2 == 0 ? 0 : r.around(64ULL << 20)), 1);
  const bool swapLimit = index % 2 == 1;
  add(5, "memory.swap.max", swapLimit ? value(1ULL << 30) : "max\n", swapLimit ? 1 : 0);
  const bool quota = index % 3 != 0;
  add(6, "cpu.max", quota ? std::to_string(50000 * (1 + index % 8)) + " 100000\n" : "max 100000\n",
      quota ? 1 : 0);
  add(7, "cpu.weight", value(index % 5 == 0 ? 200 : 100), 1);
  add(8, "pids.current", value(5 + r.next() % 200), 1);
  const bool pidsLimit = index % 4 != 3;
  add(9, "pids.max", pidsLimit ? value(2048) : "max\n", pidsLimit ? 1 : 0);
  // The working set: memory.current less memory.stat's inactive_file, which
  // every container's memory.stat holds, so one sample each.
  g.samples[10] += 1;
  std::string events;
  const std::uint64_t oom = r.next() % 16 == 0 ? 1 + r.next() % 3 : 0;
  line(events, "low", 0);
  line(events, "high", index % 3 == 1 ? r.around(4000) : 0);
  line(events, "max", oom * 40);
  line(events, "oom", oom);
  line(events, "oom_kill", oom);
  line(events, "oom_group_kill", 0);
  add(11, "memory.events", events, 6);
  add(12, "cpu.pressure", pressure(r, 80'000'000), 1);
  g.samples[13] += 1;
  add(14, "memory.pressure", pressure(r, 9'000'000), 1);
  g.samples[15] += 1;
  add(16, "io.pressure", pressure(r, 30'000'000), 1);
  g.samples[17] += 1;
  return g;
}

}  // namespace corvid::bench
