#pragma once

// Statistics files as a 6.x kernel writes them, with deterministic numbers,
// for the fixture host and the parser benchmarks.

#include <cstdint>
#include <string>
#include <string_view>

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

// io.stat: one line per device that the cgroup touched.
inline std::string ioStat(Numbers& r) {
  static constexpr const char* kDevices[] = {"8:0", "259:0", "253:0", "253:1"};
  const std::size_t devices = 1 + r.next() % 3;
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

}  // namespace corvid::bench
