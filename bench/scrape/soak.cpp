// Soak benchmark: the real corvid binary scraped many thousand times in a row
// against a fixture host whose statistics change between scrapes, watching
// whether its resident size, threads or descriptors creep.
//
// For each run (N containers, S scrapes) it builds the fixture tree, starts
// corvid in a private mount namespace with the tree bound over
// /sys/fs/cgroup, records its idle figures, then scrapes S times, one scrape
// at a time over a fresh loopback connection. Before each scrape a tenth of
// the containers get new statistics files (other numbers, other lengths; the
// I/O file other device lines), so every container changes every tenth
// scrape; the answer must have every sample and show one changed container's
// new usage. Every 10 % of the run it prints resident size, threads and
// descriptors. The targets: resident size at the end within 1 MiB of its
// level after the first 1 % of the run, threads and descriptors at their idle
// level. Needs root (unshare -m).

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bench/scrape/bench_host.h"
#include "tests/support/loopback.h"
#include "tests/support/process_usage.h"

namespace {

using Usage = corvid::testing_support::ProcessUsage;
using corvid::testing_support::UsageOf;

// One GET of /metrics over a fresh connection: the status and the body
// (corvid answers plain text without chunking when asked for no encoding, and
// chunked otherwise: both are handled).
struct Answer {
  int status = 0;
  std::string body;
};

bool readAll(int fd, std::string& raw) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
}

Answer scrape(int port) {
  Answer a;
  const int fd = corvid::testing_support::ConnectLoopback(port);
  if (fd < 0) return a;
  static const std::string req =
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  static std::string raw;
  raw.clear();
  const bool ok = readAll(fd, raw);
  ::close(fd);
  if (ok) splitAnswer(raw, a.status, a.body);
  return a;
}

// The first value of cpu.stat text (usage_usec).
std::string usageOfCpuStat(const std::string& cpuStat) {
  const std::size_t sp = cpuStat.find(' ');
  return cpuStat.substr(sp + 1, cpuStat.find('\n') - sp - 1);
}

// The usage sample of container `name` in a text answer; -1 when missing.
double shownUsage(const std::string& body, const std::string& name) {
  const std::string needle = "lxc_cpu_usage{name=\"" + name + "\",type=\"usage\"} ";
  const std::size_t pos = body.find(needle);
  if (pos == std::string::npos) return -1;
  return std::strtod(body.c_str() + pos + needle.size(), nullptr);
}

// New statistics files for container `c` of the host, from a seed that no
// earlier round used.
std::string rewrite(const Host& host, std::size_t c, std::uint64_t seed) {
  const fs::path dir = host.cgroup / host.names[c];
  Numbers r(seed);
  const std::string cpu = cpuStat(r);
  writeFile(dir / "cpu.stat", cpu);
  writeFile(dir / "memory.stat", memoryStat(r));
  writeFile(dir / "io.stat", ioStat(r));
  writeFile(dir / "cgroup.stat", cgroupStat(r));
  return usageOfCpuStat(cpu);
}

struct Run {
  int containers = 0;
  long scrapes = 0;
};

struct Result {
  Run run;
  Usage idle, first, end;
  long errors = 0;
  bool ok = true;
};

Result soak(const std::string& corvid, const Run& run, bool keep) {
  Result res;
  res.run = run;
  TempDir dir(keep);
  const Host host = makeHost(dir.path(), run.containers);
  const fs::path logDir = dir.path() / "log";
  fs::create_directories(logDir);
  const fs::path config = dir.path() / "corvid.yaml";
  writeFile(config,
            "address: 127.0.0.1\nport: 0"
            "\nmetricsPath: /metrics\nlog:\n  level: info\n  log_path: " +
                (logDir / "corvid.log").string() + "\n  max_size: 10MB\n  max_age: 168h\n");
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out =
      ::open((dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err =
      ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid =
      startInNamespace(host, {corvid, "-c", config.string()}, dir.path(), devNull, out, err);
  ::close(devNull);
  ::close(out);
  ::close(err);
  const auto deadline = Clock::now() + 15s;
  int port = 0;
  while ((port = listeningPort(dir.path() / "stdout")) == 0 || !canConnect(port)) {
    if (waitFor(pid, 20ms)) fail("corvid exited at start: " + readFile(dir.path() / "stderr"));
    if (Clock::now() > deadline) {
      stop(pid);
      fail("corvid did not listen within 15 s");
    }
  }
  // Idle is taken after one scrape: the first scrape opens what every later
  // one shares (the eventfd that wakes waiting listings at shutdown), which
  // stays.
  std::this_thread::sleep_for(1s);
  const Usage started = UsageOf(pid);
  if (scrape(port).status != 200) fail("the first scrape failed");
  std::this_thread::sleep_for(1s);
  res.idle = UsageOf(pid);

  std::printf(
      "\nN=%d containers, %ld scrapes; at start %ld KiB resident, %ld threads, %ld fds; "
      "idle after one scrape: %ld KiB, %ld threads, %ld fds\n",
      run.containers, run.scrapes, started.rssKiB, started.threads, started.fds, res.idle.rssKiB,
      res.idle.threads, res.idle.fds);
  std::printf("%6s %9s %9s %9s %11s %11s %8s %6s %7s %8s  %-15s\n", "done", "scrapes", "seconds",
              "scr/s", "RSS(KiB)", "vs 1%(KiB)", "threads", "fds", "errors", "cpu/scr", "load");
  const std::size_t n = host.names.size();
  const std::size_t perRound = std::max<std::size_t>(1, n / 10);
  const int expected = kSamplesPerContainer * run.containers + 1;
  const long firstAt = std::max(1L, run.scrapes / 100);
  const auto start = Clock::now();
  const double cpu0 = cpuSeconds(pid);
  int nextTenth = 1;
  for (long i = 1; i <= run.scrapes; ++i) {
    // A tenth of the containers get new numbers; the last of them is checked.
    std::string usage;
    std::size_t changed = 0;
    for (std::size_t k = 0; k < perRound; ++k) {
      changed = (static_cast<std::size_t>(i) * perRound + k) % n;
      usage = rewrite(host, changed, static_cast<std::uint64_t>(i) * n + changed + 1'000'000);
    }
    const Answer a = scrape(port);
    std::string problem;
    if (a.status != 200) {
      problem = "status " + std::to_string(a.status);
    } else if (const int got = countSamples(a.body); got != expected) {
      problem = std::to_string(got) + " samples, expected " + std::to_string(expected);
    } else if (shownUsage(a.body, host.names[changed]) != std::strtod(usage.c_str(), nullptr)) {
      problem = host.names[changed] + " does not show its new usage " + usage;
    }
    if (!problem.empty()) {
      if (res.errors < 10) std::fprintf(stderr, "scrape %ld: %s\n", i, problem.c_str());
      ++res.errors;
    }
    if (i == firstAt) {
      res.first = UsageOf(pid);
      std::printf("%5d%% %9ld %9.1f %9s %11ld %11s %8ld %6ld %7ld\n", 1, i,
                  std::chrono::duration<double>(Clock::now() - start).count(), "", res.first.rssKiB,
                  "(base)", res.first.threads, res.first.fds, res.errors);
    }
    if (i * 10 >= run.scrapes * nextTenth) {
      const Usage u = UsageOf(pid);
      const double secs = std::chrono::duration<double>(Clock::now() - start).count();
      const double cpuMs = (cpuSeconds(pid) - cpu0) * 1e3 / static_cast<double>(i);
      std::printf("%5d%% %9ld %9.1f %9.1f %11ld %+11ld %8ld %6ld %7ld %6.2fms  %-15s\n",
                  nextTenth * 10, i, secs, static_cast<double>(i) / secs, u.rssKiB,
                  u.rssKiB - res.first.rssKiB, u.threads, u.fds, res.errors, cpuMs,
                  loadAverage().c_str());
      std::fflush(stdout);
      ++nextTenth;
    }
  }
  std::this_thread::sleep_for(1s);
  res.end = UsageOf(pid);
  stop(pid);

  const long growth = res.end.rssKiB - res.first.rssKiB;
  std::printf(
      "after 1 s idle: %ld KiB resident (%+ld KiB against the first 1 %%, %ld KiB), "
      "%ld threads, %ld fds\n",
      res.end.rssKiB, growth, res.first.rssKiB, res.end.threads, res.end.fds);
  const bool rssOk = growth <= 1024;
  const bool threadsOk = res.end.threads <= res.idle.threads;
  const bool fdsOk = res.end.fds <= res.idle.fds;
  std::printf(
      "target N=%d: resident growth %+ld KiB %s 1024 KiB; threads %ld %s idle %ld; "
      "fds %ld %s idle %ld\n",
      run.containers, growth, rssOk ? "<=" : "> (MISSED)", res.end.threads,
      threadsOk ? "<=" : "> (MISSED)", res.idle.threads, res.end.fds, fdsOk ? "<=" : "> (MISSED)",
      res.idle.fds);
  res.ok = rssOk && threadsOk && fdsOk && res.errors == 0;

  const std::string log = readFile(logDir / "corvid.log");
  if (log.find("WARN") != std::string::npos || log.find("ERROR") != std::string::npos) {
    std::fprintf(stderr, "N=%d: the log holds warnings or errors\n", run.containers);
    res.ok = false;
  }
  return res;
}

std::vector<Run> parseRuns(const std::string& s) {
  std::vector<Run> runs;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    const std::size_t colon = item.find(':');
    Run r;
    r.containers = std::atoi(item.substr(0, colon).c_str());
    r.scrapes = colon == std::string::npos ? 0 : std::atol(item.c_str() + colon + 1);
    if (r.containers <= 0 || r.scrapes < 10) fail("bad run: " + item + " (CONTAINERS:SCRAPES)");
    runs.push_back(r);
  }
  return runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corvid;
  std::vector<Run> runs = {{100, 100'000}, {1000, 10'000}};
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--corvid" && i + 1 < argc) {
      corvid = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = parseRuns(argv[++i]);
    } else if (a == "--keep") {
      keep = true;
    } else {
      std::fprintf(stderr,
                   "usage: corvid_scrape_soak --corvid PATH [--runs 100:100000,1000:10000] "
                   "[--keep]\n");
      return 2;
    }
  }
  if (corvid.empty()) fail("--corvid is required");
  if (::geteuid() != 0) fail("needs root: the exporter runs in a private mount namespace");
  corvid = fs::absolute(corvid).string();
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("soak: load average before %s on %u cores\n", loadAverage().c_str(),
              std::thread::hardware_concurrency());
  bool ok = true;
  for (const Run& run : runs) ok = soak(corvid, run, keep).ok && ok;
  return ok ? 0 : 1;
}
