// End-to-end churn with real LXC containers: a few busybox containers keep
// cycling through create, start, load by lxc-attach, stop and destroy while
// corvid is scraped every 100 ms, and a real Prometheus (when installed)
// scrapes it every second for the whole run.
//
//   e2e_real_lxc_churn
//
// The program moves itself into a private mount namespace with the unified
// cgroup2 hierarchy mounted at /sys/fs/cgroup, so every container, corvid and
// Prometheus see the same tree, and into a network namespace of its own, so
// that their listings hold its containers only; containers live in the
// default lxcpath, in LXC's default layout (lxc.payload.<name>). Environment:
//   CORVID_CHURN_SECONDS     how long the churn runs (default 60)
//   CORVID_CHURN_CONTAINERS  containers cycling at once (default 4, at most 8)
//   CORVID_CHURN_PREFIX      first part of the container names (default corvid-churn)
//   CORVID_CHURN_KEEP        a directory to copy corvid's and Prometheus's logs to
//
// Checks, on every answer: status 200 and a text exposition that parses; a
// container's family has all of its samples or none; a container appears only
// while it runs, and one that runs for the whole scrape appears with the usage
// that its live cgroup's cpu.stat brackets (read just before and just after).
// After the churn: corvid's descriptors, threads and resident size are back at
// their level before it, nothing that corvid or the containers started is left
// behind, and the log holds no error and nothing about our containers but
// their warnings. Through promtool: `up` was 1 at every scrape and no series
// of a container was stored while it was not running, nor after it is gone.
//
// Exits 0 when every check passes, 1 on a failed check and 77 (skipped) when
// no real container can be started here, saying why.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/child_process.h"
#include "tests/support/process_usage.h"

extern char** environ;

namespace corvid::e2e {
namespace {

using testing_support::ChildProcess;

constexpr int kSkipped = 77;
constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr auto kScrapeEvery = 100ms;
constexpr int kScrapers = 1;
// The scrape timeout our scrapes announce, as a Prometheus with a shorter
// timeout would. Scrapes that come together share a gathering, and one that
// arrives while a gathering runs waits for it past its own deadline: without
// a header (30 s) one of ours, slowed by containers starting on a busy
// machine, could hold Prometheus's scrape (1 s) beyond its timeout.
constexpr const char* kScrapeTimeout = "0.5";
// Resident size may move this much between the two idle measurements: the
// allocator keeps a little of what the largest answers used.
constexpr long kRssSlackKiB = 2048;

// Samples per container in each family: every row or none of them.
const std::map<std::string, size_t> kFamilyRows = {
    {"lxc_cpu_usage", 9}, {"lxc_mem_usage", 53}, {"lxc_io_usage", 6}, {"lxc_cgroup_info", 2}};

// ---- Failures -------------------------------------------------------------------

std::mutex failMutex;
std::vector<std::string> failures;

void Fail(const std::string& what) {
  std::lock_guard lock(failMutex);
  if (failures.size() < 50) std::fprintf(stderr, "FAIL: %s\n", what.c_str());
  failures.push_back(what);
}

size_t FailureCount() {
  std::lock_guard lock(failMutex);
  return failures.size();
}

void Note(const std::string& what) { std::printf("-- %s\n", what.c_str()); }

int Skip(const std::string& why) {
  std::fprintf(stderr, "SKIPPED: %s\n", why.c_str());
  return kSkipped;
}

// ---- Clocks ---------------------------------------------------------------------

// Seconds on the monotonic clock (scrapes against container events) and on
// the wall clock (Prometheus's sample timestamps against container events).
double Mono() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double Wall() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- Processes ------------------------------------------------------------------

struct RunResult {
  int status = -1;  // exit status, 128+signal, or -1 when it could not start
  std::string output;
};

std::atomic<int> runCounter{0};
fs::path workDir;

// Runs `argv` (found on PATH) with standard input from /dev/null and its
// output in a file; kills it when it has not ended within `timeout`.
// posix_spawn, since the caller has threads.
RunResult Run(const std::vector<std::string>& argv, std::chrono::seconds timeout = 60s) {
  RunResult result;
  const fs::path out = workDir / ("run-" + std::to_string(runCounter++) + ".out");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    result.output = argv[0] + ": " + std::strerror(err);
    return result;
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      result.output = "(killed after " + std::to_string(timeout.count()) + " s) ";
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  result.output += ReadFile(out);
  std::error_code ec;
  fs::remove(out, ec);
  return result;
}

// The last `lines` lines of `text`.
std::string Tail(const std::string& text, size_t lines = 3) {
  size_t pos = text.size();
  if (pos > 0 && text[pos - 1] == '\n') --pos;
  while (lines-- > 0) {
    const size_t nl = pos == 0 ? std::string::npos : text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos + 1);
}

using Usage = testing_support::ProcessUsage;
using testing_support::UsageOf;

std::string Show(const Usage& u) {
  return std::to_string(u.rssKiB) + " KiB resident, " + std::to_string(u.threads) + " threads, " +
         std::to_string(u.fds) + " descriptors";
}

// Processes other than this one whose command line or cgroup names one of
// our containers (`needle` is the common start of their names), and children
// of `parent` (when given).
std::vector<std::string> ProcessesLeft(const std::string& needle, pid_t parent) {
  std::vector<std::string> left;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::atoi(pid.c_str()) == ::getpid()) continue;
    std::string cmdline = ReadFile(it->path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    const std::string cgroup = ReadFile(it->path() / "cgroup");
    const std::string stat = ReadFile(it->path() / "stat");
    const size_t paren = stat.rfind(')');
    int ppid = -1;
    if (paren != std::string::npos) std::sscanf(stat.c_str() + paren + 2, "%*c %d", &ppid);
    if (cmdline.empty() && stat.empty()) continue;  // ended meanwhile
    if (cmdline.find(needle) != std::string::npos || cgroup.find(needle) != std::string::npos ||
        (parent > 0 && ppid == parent)) {
      left.push_back(pid + " (" + cmdline + ")");
    }
  }
  return left;
}

// ---- Containers -----------------------------------------------------------------

// One life of a container, from lxc-start to the end of lxc-stop.
struct Life {
  std::string name;
  double startMono = 0, startWall = 0;  // lxc-start called
  double createSeconds = 0;             // lxc-create took
  double runMono = 0;                   // listed as running, cgroup known
  double stopMono = 0, stopWall = 0;    // lxc-stop called
  double stoppedMono = 0, stoppedWall = 0;
  bool ended = false;
};

// What the scraper needs to know about a slot at one moment.
struct SlotView {
  int life = -1;  // index into lives, -1 before the first start
  bool running = false;
  std::string cgroup;  // the live cgroup directory while running
};

class Churn {
 public:
  Churn(std::string prefix, int slots) : prefix_(std::move(prefix)), views_(slots) {
    for (int i = 0; i < slots; ++i) names_.push_back(prefix_ + std::to_string(i));
  }

  const std::string& Prefix() const { return prefix_; }
  const std::vector<std::string>& Names() const { return names_; }

  // Creates the container `name` from `templ` (a template name or path);
  // the error text when it failed.
  static std::optional<std::string> Create(const std::string& name, const std::string& templ) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const RunResult r =
          Run({"lxc-create", "-t", templ, "-n", name, "-f", (workDir / "container.conf").string()},
              180s);
      if (r.status == 0) return std::nullopt;
      Run({"lxc-destroy", "-n", name}, 60s);
      if (attempt == 2) return "lxc-create failed: " + Tail(r.output);
    }
    return std::nullopt;
  }

  // Starts `name` and waits until lxc-ls lists it as running; its cgroup
  // directory, found from the cgroup of its init process, or an error text.
  static std::pair<std::string, std::string> Start(const std::string& name) {
    // The container's monitor answers every listing: it runs at corvid's
    // priority, so that a busy machine does not make each listing wait on it.
    const RunResult r = Run({"nice", "-n", "-20", "lxc-start", "-n", name, "-d"}, 60s);
    if (r.status != 0) return {"", "lxc-start failed: " + Tail(r.output)};
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const RunResult info = Run({"lxc-info", "-n", name, "-p", "-H"}, 30s);
      const int pid = std::atoi(info.output.c_str());
      if (info.status == 0 && pid > 0) {
        std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/cgroup"));
        std::string line, dir;
        while (std::getline(in, line)) {
          if (line.rfind("0::", 0) == 0) dir = "/sys/fs/cgroup" + line.substr(3);
        }
        const RunResult ls = Run({"lxc-ls", "--running", "-1"}, 30s);
        std::set<std::string> running;
        std::istringstream names(ls.output);
        for (std::string n; names >> n;) running.insert(n);
        if (!dir.empty() && running.count(name) &&
            ::access((dir + "/cpu.stat").c_str(), R_OK) == 0) {
          return {dir, ""};
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return {"", "the container did not come up: " + Tail(Run({"lxc-info", "-n", name}).output)};
  }

  static std::string Stop(const std::string& name) {
    const RunResult r = Run({"lxc-stop", "-n", name, "-k"}, 60s);
    const RunResult info = Run({"lxc-info", "-n", name, "-s", "-H"}, 30s);
    if (info.output.find("STOPPED") == std::string::npos) {
      return "lxc-stop left it " + info.output + ": " + Tail(r.output);
    }
    return "";
  }

  static std::string Destroy(const std::string& name) {
    const RunResult r = Run({"lxc-destroy", "-n", name}, 60s);
    return r.status == 0 ? "" : "lxc-destroy failed: " + Tail(r.output);
  }

  // Cycles slot `slot` until `stop` is set; each pass is one life.
  void RunSlot(int slot, const std::atomic<bool>& stop) {
    const std::string& name = names_[slot];
    std::mt19937 rng(static_cast<unsigned>(::getpid() * 31 + slot));
    while (!stop) {
      const double createStart = Mono();
      if (auto err = Create(name, (workDir / "copy-template").string())) {
        Fail(name + ": " + *err);
        return;
      }
      int index;
      {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(lives_.size());
        lives_.push_back(Life{name, Mono(), Wall(), Mono() - createStart});
        views_[slot] = SlotView{index, false, ""};
      }
      auto [dir, err] = Start(name);
      if (!err.empty()) {
        Fail(name + ": " + err);
        EndLife(slot, index);
        Stop(name);
        Destroy(name);
        return;
      }
      {
        std::lock_guard lock(mutex_);
        lives_[index].runMono = Mono();
        views_[slot] = SlotView{index, true, dir};
        if (dir != "/sys/fs/cgroup/lxc.payload." + name) {
          Fail(name + ": not in LXC's default layout: " + dir);
        }
      }
      // Work inside, so that its usage moves while it is scraped, then a
      // while of running idle.
      if (!stop) {
        const int loops = 20000 + static_cast<int>(rng() % 150000);
        const RunResult load =
            Run({"lxc-attach", "-n", name, "--", "sh", "-c",
                 "i=0; while [ $i -lt " + std::to_string(loops) + " ]; do i=$((i+1)); done"},
                60s);
        if (load.status != 0) Fail(name + ": lxc-attach failed: " + Tail(load.output));
      }
      for (int i = static_cast<int>(rng() % 15); i > 0 && !stop; --i) {
        std::this_thread::sleep_for(100ms);
      }
      {
        std::lock_guard lock(mutex_);
        lives_[index].stopMono = Mono();
        lives_[index].stopWall = Wall();
        views_[slot].running = false;
      }
      const std::string stopErr = Stop(name);
      EndLife(slot, index);
      if (!stopErr.empty()) Fail(name + ": " + stopErr);
      if (::access(dir.c_str(), F_OK) == 0) Note(name + ": its cgroup outlived lxc-stop: " + dir);
      if (auto destroyErr = Destroy(name); !destroyErr.empty()) {
        Fail(name + ": " + destroyErr);
        return;
      }
    }
  }

  std::vector<SlotView> Views() {
    std::lock_guard lock(mutex_);
    return views_;
  }
  std::vector<Life> Lives() {
    std::lock_guard lock(mutex_);
    return lives_;
  }

 private:
  void EndLife(int slot, int index) {
    std::lock_guard lock(mutex_);
    lives_[index].stoppedMono = Mono();
    lives_[index].stoppedWall = Wall();
    lives_[index].ended = true;
    views_[slot] = SlotView{index, false, ""};
  }

  std::string prefix_;
  std::vector<std::string> names_;
  std::mutex mutex_;
  std::vector<Life> lives_;
  std::vector<SlotView> views_;
};

// usage_usec of a cgroup's cpu.stat, or nothing when it cannot be read.
std::optional<double> CgroupUsage(const std::string& dir) {
  std::istringstream in(ReadFile(dir + "/cpu.stat"));
  std::string key;
  double value;
  while (in >> key >> value) {
    if (key == "usage_usec") return value;
  }
  return std::nullopt;
}

// ---- Scrapes --------------------------------------------------------------------

std::string Dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return {};
    const size_t n = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (n == 0) break;
    out.append(body, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// A text exposition read strictly: every line a HELP or TYPE comment or a
// sample `name{label="value",...} number`.
struct Exposition {
  std::string error;    // empty when it parsed
  bool status = false;  // exporter_status 1 is there
  // container name -> family -> type -> value
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> containers;
  std::set<std::string> families;  // container families with any sample
};

bool MetricChar(char c, bool first) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
         (!first && std::isdigit(static_cast<unsigned char>(c)));
}

Exposition ParseExposition(const std::string& text) {
  Exposition e;
  if (text.empty() || text.back() != '\n') {
    e.error = "the answer does not end with a line break";
    return e;
  }
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = "line " + std::to_string(number) + " \"" + line + "\"";
    if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) continue;
    size_t pos = 0;
    while (pos < line.size() && MetricChar(line[pos], pos == 0)) ++pos;
    if (pos == 0) {
      e.error = "no metric name on " + where;
      return e;
    }
    const std::string family = line.substr(0, pos);
    std::map<std::string, std::string> labels;
    if (pos < line.size() && line[pos] == '{') {
      ++pos;
      while (pos < line.size() && line[pos] != '}') {
        const size_t eq = line.find("=\"", pos);
        if (eq == std::string::npos) {
          e.error = "bad label on " + where;
          return e;
        }
        const std::string key = line.substr(pos, eq - pos);
        std::string value;
        pos = eq + 2;
        while (pos < line.size() && line[pos] != '"') {
          if (line[pos] == '\\' && pos + 1 < line.size()) ++pos;
          value += line[pos++];
        }
        if (pos >= line.size() || key.empty()) {
          e.error = "unterminated label on " + where;
          return e;
        }
        labels[key] = value;
        ++pos;
        if (pos < line.size() && line[pos] == ',') ++pos;
      }
      if (pos >= line.size()) {
        e.error = "unterminated labels on " + where;
        return e;
      }
      ++pos;
    }
    if (pos >= line.size() || line[pos] != ' ') {
      e.error = "no value on " + where;
      return e;
    }
    const std::string valueText = line.substr(pos + 1);
    char* end = nullptr;
    const double value = std::strtod(valueText.c_str(), &end);
    if (valueText.empty() || *end != '\0') {
      e.error = "bad value on " + where;
      return e;
    }
    if (family == "exporter_status" && labels.empty() && value == 1) e.status = true;
    if (kFamilyRows.count(family)) {
      if (labels.size() != 2 || !labels.count("name") || !labels.count("type")) {
        e.error = "labels other than name and type on " + where;
        return e;
      }
      e.families.insert(family);
      auto& types = e.containers[labels["name"]][family];
      if (!types.emplace(labels["type"], value).second) {
        e.error = "a sample given twice on " + where;
        return e;
      }
    }
  }
  return e;
}

struct ScrapeRecord {
  double t0 = 0, t1 = 0;       // monotonic, around the request
  double w0 = 0, w1 = 0;       // the same on the wall clock
  std::set<std::string> ours;  // our containers in the answer
};

// The scraper: every 100 ms one scrape, checked against the containers' state
// and their live cgroups just before and just after it.
class Scraper {
 public:
  Scraper(int port, Churn& churn) : port_(port), churn_(churn) {}

  // Scrapes every 100 ms until `stop` is set; `kScrapers` threads take
  // turns, each starting one scrape every kScrapers * 100 ms, late rather than
  // never. One, so that a scrape that takes longer (containers starting on a
  // busy machine) delays the next instead of queueing beside it in corvid's
  // shared gathering, where Prometheus's scrape would wait behind both.
  void Loop(const std::atomic<bool>& stop) {
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kScrapers; ++k) {
      threads.emplace_back([this, &stop, k, start] {
        auto next = start + k * kScrapeEvery;
        while (!stop) {
          std::this_thread::sleep_until(next);
          if (stop) break;
          Once();
          next += kScrapers * kScrapeEvery;
          const auto now = std::chrono::steady_clock::now();
          if (next < now) next = now;
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  // One scrape with its checks.
  void Once() {
    const std::vector<SlotView> before = churn_.Views();
    std::vector<std::optional<double>> usageBefore(before.size());
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i].running) usageBefore[i] = CgroupUsage(before[i].cgroup);
    }
    ScrapeRecord rec;
    rec.w0 = Wall();
    rec.t0 = Mono();
    const auto res = Request(port_, "GET", "/metrics",
                             {{"X-Prometheus-Scrape-Timeout-Seconds", kScrapeTimeout}});
    rec.t1 = Mono();
    rec.w1 = Wall();
    const std::vector<SlotView> after = churn_.Views();
    std::vector<std::optional<double>> usageAfter(after.size());
    for (size_t i = 0; i < after.size(); ++i) {
      if (after[i].running) usageAfter[i] = CgroupUsage(after[i].cgroup);
    }
    const std::string which = "scrape " + std::to_string(++count_);
    if (!res) {
      Fail(which + ": no answer");
      return;
    }
    if (res->status != 200) {
      // Arriving while another scrape's gathering runs, ours waits for it
      // under its own deadline; a loaded machine can make that gathering
      // outlast it. corvid then answers 500 saying so, which is right only
      // once the deadline has truly passed.
      const bool waitedOut =
          res->status == 500 &&
          res->body.find(
              "the scrape deadline passed while waiting for the gathering of another "
              "scrape") != std::string::npos &&
          rec.t1 - rec.t0 >= std::stod(kScrapeTimeout);
      if (waitedOut) {
        ++waitedOut_;
        return;
      }
      Fail(which + ": status " + std::to_string(res->status) + " after " +
           std::to_string(rec.t1 - rec.t0) + " s: " + res->body.substr(0, 200));
      return;
    }
    const std::string body =
        res->Header("transfer-encoding") == "chunked" ? Dechunk(res->body) : res->body;
    const Exposition e = ParseExposition(body);
    if (!e.error.empty()) {
      Fail(which + ": " + e.error);
      return;
    }
    if (!e.status) Fail(which + ": no exporter_status 1");

    const std::vector<std::string>& names = churn_.Names();
    for (const auto& [name, families] : e.containers) {
      if (name.rfind(churn_.Prefix(), 0) != 0) continue;  // not ours
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        Fail(which + ": a container that was never started: " + name);
        continue;
      }
      rec.ours.insert(name);
      for (const auto& [family, types] : families) {
        if (types.size() != kFamilyRows.at(family)) {
          Fail(which + ": " + name + " has " + std::to_string(types.size()) + " of the " +
               std::to_string(kFamilyRows.at(family)) + " samples of " + family);
        }
      }
    }
    // A container running from before the request until after the answer,
    // the same life throughout, is in it, with the usage its own live cgroup
    // had between the two readings.
    for (size_t i = 0; i < names.size(); ++i) {
      if (!before[i].running || !after[i].running || before[i].life != after[i].life) continue;
      if (!usageBefore[i] || !usageAfter[i]) continue;
      ++bracketed_;
      const auto it = e.containers.find(names[i]);
      if (it == e.containers.end() || !it->second.count("lxc_cpu_usage")) {
        const std::string what =
            which + ": " + names[i] + " ran throughout but has no lxc_cpu_usage";
        if (e.families.count("lxc_cpu_usage")) {
          Fail(what);
        } else {
          // The whole family is missing: its listing may have missed a
          // deadline, which the log tells once corvid has stopped.
          std::lock_guard lock(mutex_);
          suspects_.push_back({rec.w0, rec.w1, what});
        }
        continue;
      }
      const auto& cpu = it->second.at("lxc_cpu_usage");
      const auto usage = cpu.find("usage");
      if (usage == cpu.end() || usage->second < *usageBefore[i] || usage->second > *usageAfter[i]) {
        Fail(which + ": " + names[i] + " usage " +
             (usage == cpu.end() ? std::string("missing") : std::to_string(usage->second)) +
             " is not its live cgroup's " + std::to_string(*usageBefore[i]) + " .. " +
             std::to_string(*usageAfter[i]));
      }
    }
    record(std::move(rec));
  }

  int Count() const { return count_; }
  // A running container missing from an answer that has no lxc_cpu_usage at
  // all fails unless corvid logged during that scrape that the family's
  // listing failed: scrapes that come together share one gathering, run
  // under the deadline of the scrape that started it, so a round started by
  // Prometheus (0.9 s) can leave the family out of the answer to ours.
  // `listingFailures` are the wall-clock times of those log lines. Gives the
  // number of answers so excused.
  int CheckSuspects(const std::vector<double>& listingFailures) {
    std::lock_guard lock(mutex_);
    std::set<double> excused;
    for (const Suspect& s : suspects_) {
      const bool logged = std::any_of(listingFailures.begin(), listingFailures.end(),
                                      [&](double t) { return t >= s.w0 && t <= s.w1 + 0.05; });
      if (!logged) Fail(s.what + ", and corvid logged no failed listing meanwhile");
      if (logged) excused.insert(s.w0);
    }
    return static_cast<int>(excused.size());
  }
  // Median and longest time of a scrape, in seconds.
  std::pair<double, double> Durations() {
    std::lock_guard lock(mutex_);
    std::vector<double> d;
    for (const auto& r : records_) d.push_back(r.t1 - r.t0);
    if (d.empty()) return {0, 0};
    std::sort(d.begin(), d.end());
    return {d[d.size() / 2], d.back()};
  }
  int Bracketed() const { return bracketed_; }
  // Scrapes answered 500 after their deadline passed waiting for another's
  // gathering.
  int WaitedOut() const { return waitedOut_; }
  std::vector<ScrapeRecord> Records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  void record(ScrapeRecord rec) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(rec));
  }

  int port_;
  Churn& churn_;
  std::atomic<int> count_{0};
  std::atomic<int> bracketed_{0};
  std::atomic<int> waitedOut_{0};
  struct Suspect {
    double w0, w1;
    std::string what;
  };
  std::vector<Suspect> suspects_;
  std::mutex mutex_;
  std::vector<ScrapeRecord> records_;
};

// A container seen in a scrape ran at some moment of it: a life that began
// before the answer and had not ended before the request.
void CheckAppearances(const std::vector<ScrapeRecord>& records, const std::vector<Life>& lives) {
  int seen = 0;
  for (const ScrapeRecord& r : records) {
    for (const std::string& name : r.ours) {
      ++seen;
      const bool running = std::any_of(lives.begin(), lives.end(), [&](const Life& l) {
        return l.name == name && l.startMono <= r.t1 && (!l.ended || l.stoppedMono >= r.t0);
      });
      if (!running) {
        Fail("a scrape at " + std::to_string(r.t0) + " .. " + std::to_string(r.t1) + " shows " +
             name + " while it was not running");
      }
    }
  }
  Note(std::to_string(seen) + " appearances of our containers in " +
       std::to_string(records.size()) + " scrapes");
  if (seen == 0) Fail("no scrape showed any of our containers");
}

// ---- corvid and Prometheus ------------------------------------------------------

// Starts the program `argvFor(0)`, told to listen on port 0, and takes the
// port the system gave it from its socket; `ready(port)` tells that it
// serves.
std::unique_ptr<ChildProcess> StartListening(
    const std::function<std::vector<std::string>(int)>& argvFor,
    const std::function<bool(int)>& ready, const fs::path& out, const fs::path& err, int& port) {
  auto d = std::make_unique<ChildProcess>(argvFor(0), out, err);
  port = ListeningPort(d->Pid());
  if (port == 0) {
    d->Stop();
    return nullptr;
  }
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && d->Running()) {
    if (ready(port)) return d;
    std::this_thread::sleep_for(50ms);
  }
  d->Stop();
  return nullptr;
}

// promtool's answer to a query, or nothing when promtool failed.
std::optional<std::string> Promtool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {kPromtool, "query"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = Run(argv, 60s);
  if (r.status != 0) {
    Fail("promtool " + args.at(0) + " " + args.back() + " failed: " + Tail(r.output));
    return std::nullopt;
  }
  return r.output;
}

// Value and timestamp pairs of promtool's text output ("1 @[1734393600.123]"),
// by the series line (the text before " =>").
std::map<std::string, std::vector<std::pair<std::string, double>>> PromtoolPoints(
    const std::string& out) {
  std::map<std::string, std::vector<std::pair<std::string, double>>> series;
  std::istringstream in(out);
  std::string line, current;
  while (std::getline(in, line)) {
    const size_t arrow = line.find(" =>");
    std::string rest = line;
    if (arrow != std::string::npos) {
      current = line.substr(0, arrow);
      rest = line.substr(arrow + 3);
    }
    const size_t at = rest.find(" @[");
    if (at == std::string::npos) continue;
    std::string value = rest.substr(0, at);
    value.erase(0, value.find_first_not_of(' '));
    series[current].emplace_back(value, std::atof(rest.c_str() + at + 3));
  }
  return series;
}

std::string LabelOf(const std::string& series, const std::string& label) {
  const std::string key = label + "=\"";
  const size_t pos = series.find(key);
  if (pos == std::string::npos) return "";
  const size_t end = series.find('"', pos + key.size());
  return series.substr(pos + key.size(), end - pos - key.size());
}

// Scrapes Prometheus has stored of corvid so far (through its HTTP API).
int StoredScrapes(int promPort) {
  const auto r = Request(promPort, "GET", "/api/v1/query?query=count_over_time(up%5B5m%5D)");
  if (!r || r->status != 200) return 0;
  const size_t v = r->body.find("\"value\":[");
  if (v == std::string::npos) return 0;
  const size_t q = r->body.find(",\"", v);
  return q == std::string::npos ? 0 : std::atoi(r->body.c_str() + q + 2);
}

// What Prometheus stored over the run, from `fromWall` to `toWall`: `up` 1 at
// every scrape, a scrape every second from before the churn began
// (`churnWall`) until after the last container was gone (`goneWall`), and
// our containers' samples only at moments they ran.
void CheckPrometheus(int promPort, const std::string& prefix, double fromWall, double churnWall,
                     double goneWall, double toWall, const std::vector<Life>& lives) {
  const std::string url = "http://127.0.0.1:" + std::to_string(promPort);
  const auto fixed = [](double t) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", t);
    return std::string(buf);
  };
  const int span = static_cast<int>(toWall - fromWall);
  const std::string window = "[" + std::to_string(span) + "s]";

  // Every stored `up` sample is 1, and there is one a second.
  if (auto out =
          Promtool({"instant", "--time=" + fixed(toWall), url, "up{job=\"corvid\"}" + window})) {
    const auto points = PromtoolPoints(*out);
    size_t n = 0, bad = 0;
    std::vector<double> times;
    for (const auto& [series, values] : points) {
      for (const auto& [value, t] : values) {
        ++n;
        times.push_back(t);
        if (value != "1") {
          ++bad;
          Note("Prometheus: up " + value + " at " + fixed(t));
        }
      }
    }
    std::sort(times.begin(), times.end());
    std::string gaps;
    for (size_t i = 1; i < times.size(); ++i) {
      if (times[i] - times[i - 1] > 2.5)
        gaps += " " + fixed(times[i] - times[i - 1]) + "@" + fixed(times[i - 1]);
    }
    Note("Prometheus: " + std::to_string(n) + " samples of up over " + std::to_string(span) +
         " s, " + std::to_string(bad) + " not 1; gaps:" + gaps);
    if (bad > 0) Fail("up was not 1 at " + std::to_string(bad) + " scrapes");
    if (times.empty() || times.front() > churnWall || times.back() < goneWall) {
      Fail("Prometheus's scrapes do not cover the churn");
    } else if (!gaps.empty() || static_cast<double>(n) < (times.back() - times.front()) * 0.95) {
      // A tick that Prometheus let pass leaves a gap of two seconds.
      Fail("Prometheus did not scrape every second: " + std::to_string(n) + " scrapes in " +
           fixed(times.back() - times.front()) + " s");
    }
  }
  if (auto out = Promtool({"range", "--start=" + fixed(fromWall), "--end=" + fixed(toWall),
                           "--step=1s", url, "min_over_time(up{job=\"corvid\"}[2s])"})) {
    int low = 0;
    for (const auto& [series, values] : PromtoolPoints(*out)) {
      for (const auto& [value, t] : values) low += value != "1";
    }
    if (low > 0) Fail("up was below 1 in " + std::to_string(low) + " two-second windows");
  }

  if (auto out =
          Promtool({"instant", "--time=" + fixed(toWall), url,
                    "max_over_time(scrape_duration_seconds{job=\"corvid\"}" + window + ")"})) {
    for (const auto& [series, values] : PromtoolPoints(*out)) {
      for (const auto& [value, t] : values) Note("Prometheus: longest scrape " + value + " s");
    }
  }

  // Each raw sample of a container's usage carries its scrape's start; the
  // listing ran at most a second later. The container ran at that moment.
  const std::string selector = "lxc_cpu_usage{type=\"usage\",name=~\"" + prefix + ".*\"}";
  if (auto out = Promtool({"instant", "--time=" + fixed(toWall), url, selector + window})) {
    size_t n = 0;
    std::set<std::string> names;
    for (const auto& [series, values] : PromtoolPoints(*out)) {
      const std::string name = LabelOf(series, "name");
      names.insert(name);
      for (const auto& [value, t] : values) {
        ++n;
        const bool ran = std::any_of(lives.begin(), lives.end(), [&](const Life& l) {
          return l.name == name && l.startWall <= t + 1.0 && (!l.ended || l.stoppedWall >= t);
        });
        if (!ran)
          Fail("Prometheus stored " + name + " at " + fixed(t) + " while it was not running");
      }
    }
    Note("Prometheus: " + std::to_string(n) + " usage samples of " + std::to_string(names.size()) +
         " of our containers");
    if (n == 0) Fail("Prometheus stored no sample of our containers");
  }
  // All of them are gone now: no series of theirs is current.
  if (auto out = Promtool({"instant", url, "count(" + selector + ") or vector(0)"})) {
    const auto points = PromtoolPoints(*out);
    for (const auto& [series, values] : points) {
      for (const auto& [value, t] : values) {
        if (value != "0") Fail("Prometheus still has " + value + " series of destroyed containers");
      }
    }
    if (points.empty()) Fail("no answer to the count of current series: " + *out);
  }
}

// ---- The run --------------------------------------------------------------------

// The wall-clock time of a log line ("[WARNING] 2026-12-17T00:38:33.209007306Z ...").
std::optional<double> LogTime(const std::string& line) {
  const size_t pos = line.find("] ");
  if (pos == std::string::npos) return std::nullopt;
  std::tm tm{};
  const char* rest = ::strptime(line.c_str() + pos + 2, "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  return static_cast<double>(::timegm(&tm)) + (*rest == '.' ? std::atof(rest) : 0.0);
}

// A container listed by a gathering that stopped before its cgroup was found
// leaves no monitor to ask for its init; corvid then asks lxc-ls -f, under the
// same scrape deadline, which a loaded machine can miss: its warning says the
// cgroup was not found for want of time. Scrapes run under Prometheus's
// timeout (1 s) at most, so that gathering listed it at most
// kListedBeforeWarning before the warning (twice the timeout, for a machine
// that keeps corvid waiting for a CPU).
constexpr double kListedBeforeWarning = 2.0;

// The container named by such a warning, or nothing for any other line.
std::optional<std::string> LateCgroupWarning(const std::string& line) {
  static const std::string kHead = "Container ", kNotFound = " cgroup not found: ";
  if (line.rfind("[WARNING]", 0) != 0) return std::nullopt;
  const size_t head = line.find(kHead);
  const size_t cause = line.find(kNotFound);
  if (head == std::string::npos || cause == std::string::npos || cause < head) return std::nullopt;
  const std::string why = line.substr(cause + kNotFound.size());
  for (const char* late : {"asking lxc-ls for its init: lxc-ls: no exit by the scrape deadline",
                           "its monitor did not answer the ask for its init in time",
                           "its monitor has not answered an earlier ask for its init"}) {
    if (why.rfind(late, 0) == 0) {
      return line.substr(head + kHead.size(), cause - head - kHead.size());
    }
  }
  return std::nullopt;
}

// Whether `name` was being stopped at wall-clock time `t`: its lxc-stop was
// called before `t` in a life that a gathering ending at `t` could have
// listed.
bool StoppingAt(const std::vector<Life>& lives, const std::string& name, double t) {
  return std::any_of(lives.begin(), lives.end(), [&](const Life& l) {
    return l.name == name && l.stopWall > 0 && l.stopWall <= t &&
           (!l.ended || l.stoppedWall >= t - kListedBeforeWarning);
  });
}

struct Cleanup {
  std::string needle;  // common start of our container names
  std::vector<std::string> names;
  std::string subtree;  // the root's controllers before the run
  bool hadPivot = false;
  ~Cleanup() {
    for (const std::string& name : names) {
      Run({"lxc-stop", "-n", name, "-k"}, 60s);
      Run({"lxc-destroy", "-n", name}, 60s);
      for (const char* kind : {"lxc.payload.", "lxc.monitor."}) {
        const std::string dir = "/sys/fs/cgroup/" + std::string(kind) + name;
        ::rmdir((dir + "/.lxc").c_str());
        ::rmdir(dir.c_str());
      }
    }
    // The pivot cgroup and the controllers LXC enabled at the root, unless
    // they were there before or another container still needs them.
    std::error_code ec;
    bool others = false;
    for (fs::directory_iterator it("/sys/fs/cgroup", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (n.rfind("lxc.payload.", 0) == 0 || n.rfind("lxc.monitor.", 0) == 0) others = true;
    }
    if (others) return;
    if (!hadPivot) ::rmdir("/sys/fs/cgroup/lxc.pivot");
    std::istringstream now(ReadFile("/sys/fs/cgroup/cgroup.subtree_control"));
    for (std::string c; now >> c;) {
      if ((" " + subtree + " ").find(" " + c + " ") != std::string::npos) continue;
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "-" << c << "\n";
    }
  }
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Scrapes `n` times, 100 ms apart, checking each answer.
void ScrapeQuietly(Scraper& scraper, int n) {
  for (int i = 0; i < n; ++i) {
    scraper.Once();
    std::this_thread::sleep_for(kScrapeEvery);
  }
}

// Waits until corvid is idle at most at `base` (or `timeout` has passed).
Usage SettleTo(pid_t pid, const Usage& base, std::chrono::seconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  Usage u = UsageOf(pid);
  while (std::chrono::steady_clock::now() < end &&
         (u.threads > base.threads || u.fds > base.fds || u.rssKiB > base.rssKiB + kRssSlackKiB)) {
    std::this_thread::sleep_for(200ms);
    u = UsageOf(pid);
  }
  return u;
}

int Main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = std::max(EnvInt("CORVID_CHURN_SECONDS", 60), 5);
  const int slots = std::clamp(EnvInt("CORVID_CHURN_CONTAINERS", 4), 1, 8);
  const char* prefixEnv = std::getenv("CORVID_CHURN_PREFIX");
  const std::string prefix =
      std::string(prefixEnv != nullptr && *prefixEnv != '\0' ? prefixEnv : "corvid-churn") + "-" +
      std::to_string(::getpid()) + "-";

  if (::geteuid() != 0) return Skip("real containers need root");
  TempDir tmp;
  workDir = tmp.path();
  for (const char* tool : {"lxc-create", "lxc-start", "lxc-stop", "lxc-attach", "lxc-destroy",
                           "lxc-ls", "lxc-info", "busybox", "ip"}) {
    if (Run({"sh", "-c", std::string("command -v ") + tool}).status != 0) {
      return Skip(std::string(tool) + " is not installed (scripts/setup.sh --tests installs it)");
    }
  }
  // Before any thread: a private mount namespace with the unified hierarchy
  // at /sys/fs/cgroup (the host may have cgroup v1 there).
  if (::unshare(CLONE_NEWNS) != 0) return Skip(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Skip(std::string("making / private: ") + std::strerror(errno));
  }
  // And a network namespace of its own, where the containers' monitors,
  // corvid and Prometheus run: LXC finds an lxcpath's running containers by
  // their monitors' abstract sockets, which belong to a network namespace,
  // so the listings hold our containers only, whatever other containers of
  // the host do meanwhile in the default lxcpath.
  if (::unshare(CLONE_NEWNET) != 0) {
    return Skip(std::string("unshare of a network namespace: ") + std::strerror(errno));
  }
  if (const RunResult lo = Run({"ip", "link", "set", "lo", "up"}); lo.status != 0) {
    return Skip("the loopback of the test's network namespace does not come up: " +
                Tail(lo.output));
  }
  ::umount2("/sys/fs/cgroup", MNT_DETACH);
  if (::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
    return Skip(std::string("cgroup2 cannot be mounted at /sys/fs/cgroup: ") +
                std::strerror(errno));
  }

  // No network and no AppArmor profile: the containers need neither, and the
  // host's default configuration may ask for a bridge that is not there.
  WriteFile(workDir / "container.conf",
            "lxc.net.0.type = empty\nlxc.apparmor.profile = unconfined\n");
  Churn churn(prefix, slots);
  Cleanup cleanup;
  cleanup.needle = prefix;
  cleanup.names = churn.Names();
  const std::string base = prefix + "base";
  cleanup.names.push_back(base);
  cleanup.subtree = ReadFile("/sys/fs/cgroup/cgroup.subtree_control");
  cleanup.hadPivot = fs::is_directory("/sys/fs/cgroup/lxc.pivot");

  // One container first, made by LXC's busybox template: where none can
  // run, the test says why and skips. Its root file system is then what the
  // churn's containers are created from (the busybox template makes a link
  // per applet, process by process, which takes many seconds on a busy
  // machine; a copy takes one process).
  {
    if (auto err = Churn::Create(base, "busybox")) return Skip(*err);
    auto [dir, err] = Churn::Start(base);
    if (!err.empty()) return Skip(err);
    Note("a container runs here, cgroup " + dir);
    if (auto e = Churn::Stop(base); !e.empty()) Fail(base + ": " + e);
    const RunResult path = Run({"lxc-config", "lxc.lxcpath"});
    std::string lxcpath = path.output.substr(0, path.output.find('\n'));
    if (path.status != 0 || lxcpath.empty()) lxcpath = "/var/lib/lxc";
    const fs::path baseDir = fs::path(lxcpath) / base;
    std::string lines;
    std::istringstream config(ReadFile(baseDir / "config"));
    for (std::string line; std::getline(config, line);) {
      // What the busybox template wrote beside the root file system.
      for (const char* key :
           {"lxc.signal.", "lxc.autodev", "lxc.tty.", "lxc.pty.", "lxc.cap.", "lxc.mount."}) {
        if (line.rfind(key, 0) == 0) lines += line + "\n";
      }
    }
    WriteFile(workDir / "template.config", lines);
    WriteFile(workDir / "copy-template",
              "#!/bin/sh\n"
              "# Copies the busybox root file system of " +
                  base +
                  ".\n"
                  "set -e\n"
                  "name= path= rootfs=\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  case $1 in\n"
                  "    --name=*) name=${1#*=} ;; --path=*) path=${1#*=} ;; --rootfs=*) "
                  "rootfs=${1#*=} ;;\n"
                  "    -n | --name) name=$2; shift ;; -p | --path) path=$2; shift ;;\n"
                  "    --rootfs) rootfs=$2; shift ;;\n"
                  "  esac\n"
                  "  shift\n"
                  "done\n"
                  "[ -n \"$rootfs\" ] || rootfs=$path/rootfs\n"
                  "mkdir -p \"$rootfs\"\n"
                  "cp -a '" +
                  (baseDir / "rootfs").string() +
                  "/.' \"$rootfs/\"\n"
                  "grep -q '^lxc.rootfs.path' \"$path/config\" ||"
                  " echo \"lxc.rootfs.path = $rootfs\" >> \"$path/config\"\n"
                  "cat '" +
                  (workDir / "template.config").string() +
                  "' >> \"$path/config\"\n"
                  "echo \"lxc.uts.name = $name\" >> \"$path/config\"\n");
    fs::permissions(workDir / "copy-template", fs::perms::owner_all);
  }

  // corvid and Prometheus run at a higher priority than the rest of the
  // machine (nice -20; corvid's listings inherit it): what is checked is what
  // they do while containers come and go, and on a build machine running
  // other jobs Prometheus's one-second timeout would otherwise measure the
  // machine's load instead.
  int port = 0;
  const fs::path log = workDir / "corvid.log";
  auto corvid = StartListening(
      [&](int p) {
        const fs::path config = workDir / "corvid.yaml";
        WriteFile(config, "port: " + std::to_string(p) +
                              "\nlog:\n  level: info\n  log_path: " + log.string() + "\n");
        return std::vector<std::string>{"/usr/bin/nice", "-n", "-20",
                                        CORVID_BINARY,   "-c", config.string()};
      },
      [](int p) {
        const auto r = Request(p, "GET", "/");
        return r && r->status == 200;
      },
      workDir / "corvid.out", workDir / "corvid.err", port);
  if (!corvid) {
    Fail("corvid did not start: " + ReadFile(workDir / "corvid.err"));
    return 1;
  }
  Note("corvid pid " + std::to_string(corvid->Pid()) + " on port " + std::to_string(port));

  int promPort = 0;
  std::unique_ptr<ChildProcess> prometheus;
  if (::access(kPrometheus, X_OK) == 0 && ::access(kPromtool, X_OK) == 0) {
    WriteFile(workDir / "prometheus.yml",
              "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: corvid\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(port) + "']\n");
    prometheus = StartListening(
        [&](int p) {
          return std::vector<std::string>{"/usr/bin/nice",
                                          "-n",
                                          "-20",
                                          kPrometheus,
                                          "--config.file=" + (workDir / "prometheus.yml").string(),
                                          "--storage.tsdb.path=" + (workDir / "data").string(),
                                          "--web.listen-address=127.0.0.1:" + std::to_string(p),
                                          "--log.level=debug"};
        },
        [](int p) {
          const auto r = Request(p, "GET", "/-/ready");
          return r && r->status == 200;
        },
        workDir / "prometheus.out", workDir / "prometheus.err", promPort);
    if (!prometheus)
      Fail("Prometheus did not start: " + Tail(ReadFile(workDir / "prometheus.err")));
  } else {
    Note("Prometheus is not installed: the run goes without it");
  }
  const double promFrom = Wall();

  // Warm up, with Prometheus scraping beside, then the level to come back to.
  Scraper scraper(port, churn);
  ScrapeQuietly(scraper, 30);
  for (int i = 0; prometheus && i < 300 && StoredScrapes(promPort) < 2; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  const double churnWall = Wall();
  const Usage before = UsageOf(corvid->Pid());
  Note("before the churn: " + Show(before));

  std::atomic<bool> stopChurn{false}, stopScraper{false};
  std::thread scrapeThread([&] { scraper.Loop(stopScraper); });
  std::vector<std::thread> workers;
  for (int i = 0; i < slots; ++i) workers.emplace_back([&, i] { churn.RunSlot(i, stopChurn); });
  Usage peak{0, 0, 0};
  const auto churnEnd = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < churnEnd) {
    const Usage u = UsageOf(corvid->Pid());
    peak = {std::max(peak.rssKiB, u.rssKiB), std::max(peak.threads, u.threads),
            std::max(peak.fds, u.fds)};
    std::this_thread::sleep_for(500ms);
  }
  stopChurn = true;
  for (auto& w : workers) w.join();
  if (auto e = Churn::Destroy(base); !e.empty()) Fail(base + ": " + e);
  // A few more scrapes with every container gone.
  std::this_thread::sleep_for(1s);
  stopScraper = true;
  scrapeThread.join();
  const std::vector<Life> lives = churn.Lives();
  double create = 0, start = 0;
  for (const Life& l : lives) {
    create += l.createSeconds;
    start += l.runMono > 0 ? l.runMono - l.startMono : 0;
  }
  if (!lives.empty()) {
    Note("a life took on average " + std::to_string(create / lives.size()) + " s to create, " +
         std::to_string(start / lives.size()) + " s to start");
  }
  Note(std::to_string(lives.size()) + " container lives in " + std::to_string(seconds) + " s, " +
       std::to_string(scraper.Count()) + " scrapes, " + std::to_string(scraper.Bracketed()) +
       " usages checked against the live cgroup");
  Note("peak during the churn: " + Show(peak));
  const auto [median, longest] = scraper.Durations();
  Note("scrape time: median " + std::to_string(median) + " s, longest " + std::to_string(longest) +
       " s; load average " + Tail(ReadFile("/proc/loadavg"), 1));
  // Deadlines missed now and then under load are corvid's answer; most
  // scrapes must still have been answered and checked.
  if (scraper.WaitedOut() * 2 > scraper.Count()) {
    Fail(std::to_string(scraper.WaitedOut()) + " of " + std::to_string(scraper.Count()) +
         " scrapes answered 500 past their deadline");
  }
  if (lives.size() < static_cast<size_t>(slots) * 2) {
    Fail("only " + std::to_string(lives.size()) + " container lives: the churn did not churn");
  }
  CheckAppearances(scraper.Records(), lives);

  // Back to the level before the churn, once the same scrapes run again.
  ScrapeQuietly(scraper, 30);
  const Usage after = SettleTo(corvid->Pid(), before);
  Note("after the churn:  " + Show(after));
  if (after.threads > before.threads) Fail("threads " + Show(before) + " -> " + Show(after));
  if (after.fds > before.fds) Fail("descriptors " + Show(before) + " -> " + Show(after));
  if (after.rssKiB > before.rssKiB + kRssSlackKiB) {
    Fail("resident size " + Show(before) + " -> " + Show(after));
  }

  // Nothing left: no listing under corvid, no process of a container.
  std::vector<std::string> left = ProcessesLeft(prefix, corvid->Pid());
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = ProcessesLeft(prefix, corvid->Pid());
  }
  for (const std::string& p : left) Fail("left behind: " + p);
  const RunResult ls = Run({"lxc-ls", "-1"});
  if (ls.output.find(prefix) != std::string::npos) Fail("containers left: " + ls.output);

  if (prometheus) {
    // Past the last life by three scrapes, so that staleness marks them gone.
    std::this_thread::sleep_for(3500ms);
    double goneWall = churnWall;
    for (const Life& l : lives) goneWall = std::max(goneWall, l.stoppedWall);
    CheckPrometheus(promPort, prefix, promFrom, churnWall, goneWall, Wall(), lives);
    prometheus->Stop();
  }

  corvid->Stop();
  // The log: nothing at level error, and about our containers nothing but
  // the warning that one was gone or lacks a file, or, for one being
  // stopped, that its cgroup was not found by the scrape deadline.
  std::istringstream logLines(ReadFile(log));
  int vanished = 0, late = 0;
  std::vector<double> listingFailures;
  for (std::string line; std::getline(logLines, line);) {
    if (line.find("Listing the containers for the cpu stat failed") != std::string::npos) {
      if (auto t = LogTime(line)) listingFailures.push_back(*t);
    }
    if (line.find("ERROR") != std::string::npos) Fail("log: " + line);
    if (line.find(prefix) == std::string::npos) continue;
    if (const auto name = LateCgroupWarning(line)) {
      const auto t = LogTime(line);
      if (t && StoppingAt(lives, *name, *t)) {
        ++late;
        continue;
      }
    }
    if (line.find("WARNING") == std::string::npos ||
        line.find("stat failed") == std::string::npos) {
      Fail("log: " + line);
    } else if (line.find("cpu stat failed") != std::string::npos) {
      ++vanished;
    }
  }
  Note(std::to_string(vanished) + " warnings of a container gone between the listing and cpu.stat");
  Note(std::to_string(late) +
       " warnings of a container stopping whose cgroup was not found by the scrape deadline");
  Note(std::to_string(scraper.WaitedOut()) +
       " answers 500 after their deadline passed waiting for another scrape's gathering");
  Note(std::to_string(scraper.CheckSuspects(listingFailures)) +
       " answers without lxc_cpu_usage, its listing failed at a shared gathering's deadline");

  if (const char* keep = std::getenv("CORVID_CHURN_KEEP"); keep != nullptr && *keep != '\0') {
    std::error_code ec;
    fs::create_directories(keep, ec);
    for (const char* f : {"corvid.log", "corvid.err", "prometheus.err"}) {
      fs::copy_file(workDir / f, fs::path(keep) / f, fs::copy_options::overwrite_existing, ec);
    }
  }
  const size_t n = FailureCount();
  if (n > 0) {
    std::fprintf(stderr, "%zu checks failed; corvid's log ends:\n%s\n", n,
                 Tail(ReadFile(log), 10).c_str());
    return 1;
  }
  std::printf("PASS: %d containers churned for %d s\n", slots, seconds);
  return 0;
}

}  // namespace
}  // namespace corvid::e2e

int main() { return corvid::e2e::Main(); }
