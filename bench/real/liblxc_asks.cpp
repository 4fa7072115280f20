// What liblxc's listing and init asks cost on their own, against the real
// containers of one lxcpath (bench/real/run.sh runs it in each layout):
// list_active_containers once, then each active container's state
// (lxc_container_new, is_running) and its init (lxc_container_new,
// init_pid) asked from 1, 4, 8 and 16 threads, as corvid's listing and
// placement ask them from four.
//
//   corvid_liblxc_asks LXCPATH [ROUNDS]
//
// Prints one line per thread count and round: the wall time of each part,
// and the time spent in lxc_container_new summed over all threads and
// divided by the containers, which shows what the threads wait on.

#include <lxc/lxccontainer.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `ask(i)` for i in [0, n) on `threads` threads, this one among them.
template <typename Ask>
void spread(int n, int threads, Ask ask) {
  std::atomic<int> next{0};
  const auto work = [&] {
    for (int i; (i = next.fetch_add(1)) < n;) ask(i);
  };
  std::vector<std::thread> helpers;
  for (int t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: corvid_liblxc_asks LXCPATH [ROUNDS]\n");
    return 2;
  }
  const char* path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  for (const int threads : {1, 4, 8, 16}) {
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      char** active = nullptr;
      const int n = list_active_containers(path, &active, nullptr);
      if (n < 0) {
        std::fprintf(stderr, "corvid_liblxc_asks: listing %s failed\n", path);
        return 1;
      }
      const auto t1 = Clock::now();
      std::atomic<int> running{0};
      std::atomic<std::int64_t> newNanos{0};
      spread(n, threads, [&](int i) {
        const auto a = Clock::now();
        lxc_container* c = lxc_container_new(active[i], path);
        newNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - a).count();
        if (c == nullptr) return;
        if (c->is_running(c)) ++running;
        lxc_container_put(c);
      });
      const auto t2 = Clock::now();
      std::atomic<int> inits{0};
      spread(n, threads, [&](int i) {
        lxc_container* c = lxc_container_new(active[i], path);
        if (c == nullptr) return;
        if (c->init_pid(c) > 0) ++inits;
        lxc_container_put(c);
      });
      const auto t3 = Clock::now();
      const int each = n > 0 ? n : 1;
      std::printf(
          "threads %2d: %d active listed in %.1f ms; %d running, states asked in %.1f ms "
          "(lxc_container_new %.3f ms each); %d inits asked in %.1f ms (%.3f ms each)\n",
          threads, n, millis(t1 - t0), running.load(), millis(t2 - t1),
          static_cast<double>(newNanos.load()) / 1e6 / each, inits.load(), millis(t3 - t2),
          millis(t3 - t2) / each);
      for (int i = 0; i < n; ++i) std::free(active[i]);
      std::free(active);
    }
  }
  return 0;
}
