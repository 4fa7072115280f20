// Scrape benchmark: the real corvid binary against a fixture host of N
// containers, compared with two programs doing only the file-system and
// process work of a scrape (see floor.cpp): the floor (four listings, status
// queries and reads by path) and the limit (one listing, each directory
// opened once, each file opened relative to it and read).
//
// For each size it builds a cgroup tree and a fake lxc-ls, starts corvid in a
// private mount namespace with the tree bound over /sys/fs/cgroup, starts the
// floor and limit programs the same way, then alternates one scrape of the
// metrics path over loopback with one floor and one limit round, so that all
// see the same machine load. With --real the tree is N real cgroups made in a
// private cgroup2 mount instead of plain files, and the report names the
// statistics files the kernel offered there.
// It prints the median and 90th percentile of the wall times, the ratios,
// the median time to the first byte of the answer, the CPU time per scrape
// and per floor round (children included, so the listing counts on both
// sides; less sensitive to other load on the machine than wall time), the
// sample count and corvid's peak resident memory. Each size is measured in
// every asked format (plain text, gzip, zstd, delimited protobuf) against the
// same running corvid and floor; the peak resident size is reset between
// formats (clear_refs), so each row shows its own. Each size is measured in
// every asked mode: the default one, and with the optional groups (limits,
// events, pressure) switched on in corvid's configuration, the fixture then
// holding their files too and the floor and limit programs reading them as
// well. Needs root (unshare -m).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/scrape/bench_host.h"
#include "tests/support/codecs.h"
#include "tests/support/loopback.h"

namespace {

// What a scrape asks for: the text form plain or compressed, or the delimited
// protobuf form.
enum class Format { Identity, Gzip, Zstd, Proto };

constexpr const char* kProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";

const char* formatName(Format f) {
  switch (f) {
    case Format::Gzip:
      return "gzip";
    case Format::Zstd:
      return "zstd";
    case Format::Proto:
      return "proto";
    case Format::Identity:
      break;
  }
  return "identity";
}

// Sets the peak resident set of a process back to its current size.
void resetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5\n";
}

// Which collectors corvid runs: the built-in defaults, or all groups on.
enum class Mode { Default, Groups };

const char* modeName(Mode m) { return m == Mode::Groups ? "groups" : "default"; }

// ---- HTTP -----------------------------------------------------------------------

struct Scrape {
  std::int64_t ns = 0;
  std::int64_t firstByteNs = 0;  // until the first bytes of the answer
  int status = 0;
  std::string body;
};

// One GET over a fresh loopback connection; the time runs from connect to
// the end of the answer.
Scrape scrape(int port, const std::string& path, Format format) {
  Scrape result;
  const auto start = Clock::now();
  const int fd = corvid::testing_support::ConnectLoopback(port);
  if (fd < 0) return result;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (format == Format::Gzip) req += "Accept-Encoding: gzip\r\n";
  if (format == Format::Zstd) req += "Accept-Encoding: zstd\r\n";
  if (format == Format::Proto) req += std::string("Accept: ") + kProtoAccept + "\r\n";
  req += "\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // One buffer for every scrape, so that the client's own allocation and
  // page faults on a fresh multi-megabyte buffer are not timed as the
  // exporter's.
  static std::string raw;
  raw.clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    if (raw.empty()) {
      result.firstByteNs =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    }
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  result.ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();

  splitAnswer(raw, result.status, result.body);
  return result;
}

// The text of a gzip or zstd body; empty when it does not decode.
std::string gunzip(std::string_view in) {
  std::string out;
  return corvid::testing_support::Gunzip(in, out) ? out : std::string();
}

std::string unzstd(std::string_view in) {
  std::string out;
  return corvid::testing_support::Unzstd(in, out) ? out : std::string();
}

// Counts the metric families of a delimited protobuf body by walking its
// length prefixes; -1 when they do not add up to the body.
int countDelimited(std::string_view in) {
  int count = 0;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t len = 0;
    int shift = 0;
    for (;;) {
      if (pos >= in.size() || shift > 63) return -1;
      const auto b = static_cast<unsigned char>(in[pos++]);
      len |= uint64_t{b & 0x7fU} << shift;
      shift += 7;
      if ((b & 0x80U) == 0) break;
    }
    if (len > in.size() - pos) return -1;
    pos += len;
    ++count;
  }
  return count;
}

// ---- Floor ----------------------------------------------------------------------

class Floor {
 public:
  Floor(const Host& host, const std::vector<std::string>& command, const fs::path& dir,
        const std::string& tag) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe failed");
    stderrPath_ = dir / (tag + ".stderr");
    const int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = startInNamespace(host, command, dir, in[0], out[1], err);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Floor() {
    std::fclose(to_);
    if (!waitFor(pid_, 5s)) stop(pid_);
    std::fclose(from_);
  }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  struct Round {
    std::int64_t ns;
    unsigned long long files;
    unsigned long long bytes;
  };

  pid_t Pid() const { return pid_; }

  Round Run() {
    std::fputs("run\n", to_);
    std::fflush(to_);
    Round r{};
    long long ns = 0;
    if (std::fscanf(from_, "%lld %llu %llu", &ns, &r.files, &r.bytes) != 3) {
      fail("floor program failed: " + readFile(stderrPath_));
    }
    r.ns = ns;
    return r;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  fs::path stderrPath_;
};

// ---- Measurement --------------------------------------------------------------

struct Options {
  std::string corvid;
  std::string floor;
  std::vector<int> sizes = {10, 100, 1000, 5000};
  std::vector<Format> formats = {Format::Identity, Format::Gzip, Format::Zstd, Format::Proto};
  std::vector<Mode> modes = {Mode::Default, Mode::Groups};
  int warmup = 5;
  int repsSmall = 30;  // N <= 100
  int repsLarge = 15;
  bool keep = false;
  bool real = false;     // real cgroups instead of the fixture's files
  int limitThreads = 1;  // threads of the limit program
  int slowEvery = 0;     // every slowEvery-th container found through its init (0: none)
  int ioDevices = 0;     // devices in every io.stat (0: 1 to 3, drawn)
  std::string save;      // a directory for the plain answers, answer-N.txt
};

double percentile(std::vector<std::int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  if (p == 50) {
    const std::size_t n = v.size();
    return n % 2 == 1 ? static_cast<double>(v[n / 2])
                      : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
  }
  // Nearest rank.
  const std::size_t rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
  return static_cast<double>(v[std::max<std::size_t>(rank, 1) - 1]);
}

struct Row {
  int n = 0;
  Mode mode = Mode::Default;
  Format format = Format::Identity;
  int reps = 0;
  double scrapeMedian = 0, scrapeP90 = 0;
  double firstByteMedian = 0;
  double floorMedian = 0, floorP90 = 0;
  double limitMedian = 0, limitP90 = 0;
  int samples = 0;  // samples of the text forms, families of the protobuf form
  std::size_t bodyBytes = 0;
  std::size_t textBytes = 0;  // the decoded text, for the compressed forms
  long peakKiB = 0;
  double scrapeCpu = 0, floorCpu = 0, limitCpu = 0;  // ms per scrape, per round
  std::string loadBefore, loadAfter;
  bool ok = true;
};

// Checks one answer: status, and that it decodes to the expected number of
// samples (text forms) or families (protobuf form).
void checkAnswer(const Scrape& s, const Host& host, int n, int i, Row& row) {
  if (s.status != 200) {
    std::fprintf(stderr, "N=%d %s %s: scrape %d answered status %d\n", n, modeName(row.mode),
                 formatName(row.format), i, s.status);
    row.ok = false;
    return;
  }
  row.bodyBytes = s.body.size();
  if (row.format == Format::Proto) {
    row.samples = countDelimited(s.body);
    // exporter_status, one family per statistics file and the groups'
    // families that have a sample.
    const int families = 1 + static_cast<int>(host.realFiles.empty() ? 4 : host.realFiles.size()) +
                         groupFamilyCount(host);
    if (row.samples != families) {
      std::fprintf(stderr, "N=%d proto: scrape %d has %d families, expected %d\n", n, i,
                   row.samples, families);
      row.ok = false;
    }
    return;
  }
  const std::string text = row.format == Format::Gzip   ? gunzip(s.body)
                           : row.format == Format::Zstd ? unzstd(s.body)
                                                        : std::string();
  const std::string_view plain = row.format == Format::Identity ? std::string_view(s.body) : text;
  row.textBytes = plain.size();
  row.samples = countSamples(plain);
  const int expected = samplesPerContainer(host) * n + 1 + groupSampleCount(host);
  if (row.samples != expected) {
    std::fprintf(stderr, "N=%d %s %s: scrape %d has %d samples, expected %d\n", n,
                 modeName(row.mode), formatName(row.format), i, row.samples, expected);
    row.ok = false;
  }
}

Row measureFormat(const Options& opt, const Host& host, Format format, pid_t pid, int port,
                  Floor& floor, Floor& limit) {
  const int n = static_cast<int>(host.names.size());
  Row row;
  row.n = n;
  row.mode = host.groups ? Mode::Groups : Mode::Default;
  row.format = format;
  row.reps = n <= 100 ? opt.repsSmall : opt.repsLarge;
  for (int i = 0; i < opt.warmup; ++i) {
    (void)scrape(port, "/metrics", format);
    (void)floor.Run();
    (void)limit.Run();
  }
  resetPeakRss(pid);
  row.loadBefore = loadAverage();
  const double exporterCpu0 = cpuSeconds(pid), floorCpu0 = cpuSeconds(floor.Pid()),
               limitCpu0 = cpuSeconds(limit.Pid());
  // The groups read fourteen files more per container.
  const unsigned long long files =
      static_cast<unsigned long long>(n) *
      ((host.realFiles.empty() ? 4 : host.realFiles.size()) + (host.groups ? 14 : 0));
  std::vector<std::int64_t> scrapes, firstBytes, floors, limits;
  for (int i = 0; i < row.reps; ++i) {
    const Scrape s = scrape(port, "/metrics", format);
    const Floor::Round f = floor.Run();
    const Floor::Round l = limit.Run();
    checkAnswer(s, host, n, i, row);
    if (i == 0 && format == Format::Identity && !opt.save.empty()) {
      writeFile(fs::path(opt.save) / ("answer-" + std::to_string(n) + ".txt"), s.body);
    }
    if (f.files != files || l.files != files) {
      std::fprintf(stderr, "N=%d: floor read %llu files, limit %llu, expected %llu\n", n, f.files,
                   l.files, files);
      row.ok = false;
    }
    scrapes.push_back(s.ns);
    firstBytes.push_back(s.firstByteNs);
    floors.push_back(f.ns);
    limits.push_back(l.ns);
  }
  row.loadAfter = loadAverage();
  row.scrapeCpu = (cpuSeconds(pid) - exporterCpu0) * 1e3 / row.reps;
  row.floorCpu = (cpuSeconds(floor.Pid()) - floorCpu0) * 1e3 / row.reps;
  row.limitCpu = (cpuSeconds(limit.Pid()) - limitCpu0) * 1e3 / row.reps;
  row.scrapeMedian = percentile(scrapes, 50) / 1e6;
  row.scrapeP90 = percentile(scrapes, 90) / 1e6;
  row.firstByteMedian = percentile(firstBytes, 50) / 1e6;
  row.floorMedian = percentile(floors, 50) / 1e6;
  row.floorP90 = percentile(floors, 90) / 1e6;
  row.limitMedian = percentile(limits, 50) / 1e6;
  row.limitP90 = percentile(limits, 90) / 1e6;
  row.peakKiB = peakRssKiB(pid);
  return row;
}

std::vector<Row> measure(const Options& opt, int n, Mode mode,
                         std::vector<std::string>& realFiles) {
  std::vector<Row> rows;
  TempDir dir(opt.keep);
  const bool groups = mode == Mode::Groups;
  const Host host = opt.real ? makeRealHost(dir.path(), n)
                             : makeHost(dir.path(), n, groups, opt.slowEvery, opt.ioDevices);
  realFiles = host.realFiles;
  const auto built = Clock::now();

  const fs::path logDir = dir.path() / "log";
  fs::create_directories(logDir);
  const fs::path config = dir.path() / "corvid.yaml";
  writeFile(
      config,
      "address: 127.0.0.1\nport: 0\nmetricsPath: /metrics\nlog:\n  level: info\n  log_path: " +
          (logDir / "corvid.log").string() + "\n  max_size: 10MB\n  max_age: 168h\n" +
          (groups ? "collectors:\n  limits: true\n  events: true\n  pressure: true\n" : ""));
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out =
      ::open((dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err =
      ::open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid =
      startInNamespace(host, {opt.corvid, "-c", config.string()}, dir.path(), devNull, out, err);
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
  // The pid must be corvid itself by now, not the wrapper shell.
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
  if (fs::path(exe).filename() != fs::path(opt.corvid).filename()) {
    stop(pid);
    fail("pid " + std::to_string(pid) + " runs " + exe + ", not corvid");
  }

  {
    std::vector<std::string> floorCommand = {opt.floor};
    std::vector<std::string> limitCommand = {opt.floor, "--limit", "--threads",
                                             std::to_string(opt.limitThreads)};
    if (groups) {
      floorCommand.emplace_back("--groups");
      limitCommand.emplace_back("--groups");
    }
    Floor floor(host, floorCommand, dir.path(), "floor");
    Floor limit(host, limitCommand, dir.path(), "limit");
    // A plain file changed in the last two seconds is read the careful way
    // (a status query before and after the read); the kernel's files never
    // are. Measured at once, a fixture just written would cost the first
    // format alone that path.
    if (!opt.real) std::this_thread::sleep_until(built + 2100ms);
    for (const Format format : opt.formats) {
      std::fprintf(stderr, "N=%d %s %s ...\n", n, modeName(mode), formatName(format));
      rows.push_back(measureFormat(opt, host, format, pid, port, floor, limit));
    }
  }
  stop(pid);
  stopInits(host);
  if (opt.real) removeRealHost(host);
  std::string log = readFile(logDir / "corvid.log");
  for (auto& c : log) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t warnings = [&] {
    std::size_t c = 0;
    for (std::size_t p = log.find("warn"); p != std::string::npos; p = log.find("warn", p + 1)) ++c;
    return c;
  }();
  // Real cgroups without the memory and io controllers have no memory.stat
  // and io.stat: corvid warns about each, as it should.
  if (warnings > 0 && host.realFiles.size() != 4 && opt.real) {
    std::fprintf(stderr, "N=%d: the log holds %zu warning lines (files the kernel lacks)\n", n,
                 warnings);
  } else if (warnings > 0) {
    std::fprintf(stderr, "N=%d: the log holds %zu warning lines\n", n, warnings);
    for (Row& r : rows) r.ok = false;
  }
  return rows;
}

std::vector<Format> parseFormats(const std::string& s) {
  std::vector<Format> formats;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "identity") {
      formats.push_back(Format::Identity);
    } else if (item == "gzip") {
      formats.push_back(Format::Gzip);
    } else if (item == "zstd") {
      formats.push_back(Format::Zstd);
    } else if (item == "proto") {
      formats.push_back(Format::Proto);
    } else {
      fail("bad format: " + item + " (identity, gzip, zstd, proto)");
    }
  }
  return formats;
}

std::vector<Mode> parseModes(const std::string& s) {
  std::vector<Mode> modes;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == "default") {
      modes.push_back(Mode::Default);
    } else if (item == "groups") {
      modes.push_back(Mode::Groups);
    } else {
      fail("bad mode: " + item + " (default, groups)");
    }
  }
  return modes;
}

std::vector<int> parseSizes(const std::string& s) {
  std::vector<int> sizes;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int v = std::atoi(item.c_str());
    if (v <= 0) fail("bad size: " + item);
    sizes.push_back(v);
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(a) + " needs a value");
      return argv[++i];
    };
    if (a == "--corvid") {
      opt.corvid = value();
    } else if (a == "--floor") {
      opt.floor = value();
    } else if (a == "--sizes") {
      opt.sizes = parseSizes(value());
    } else if (a == "--formats") {
      opt.formats = parseFormats(value());
    } else if (a == "--modes") {
      opt.modes = parseModes(value());
    } else if (a == "--warmup") {
      opt.warmup = std::atoi(value().c_str());
    } else if (a == "--reps") {
      opt.repsSmall = std::atoi(value().c_str());
    } else if (a == "--reps-large") {
      opt.repsLarge = std::atoi(value().c_str());
    } else if (a == "--save") {
      opt.save = value();
    } else if (a == "--keep") {
      opt.keep = true;
    } else if (a == "--real") {
      opt.real = true;
    } else if (a == "--limit-threads") {
      opt.limitThreads = std::atoi(value().c_str());
    } else if (a == "--io-devices") {
      opt.ioDevices = std::atoi(value().c_str());
      if (opt.ioDevices < 0 || opt.ioDevices > 4) fail("--io-devices takes 0 to 4");
    } else if (a == "--slow-percent") {
      const int percent = std::atoi(value().c_str());
      if (percent <= 0 || percent > 100 || 100 % percent != 0) {
        fail("--slow-percent takes a divisor of 100 (10: every tenth container)");
      }
      opt.slowEvery = 100 / percent;
    } else {
      std::fprintf(
          stderr,
          "usage: corvid_scrape_bench --corvid PATH --floor PATH [--sizes 10,100,1000,5000]\n"
          "         [--formats identity,gzip,zstd,proto] [--modes default,groups]\n"
          "         [--warmup 5] [--reps 30]\n"
          "         [--reps-large 15] [--keep] [--save DIR] [--real] [--limit-threads 2]\n"
          "         [--slow-percent 10] [--io-devices 3]\n");
      return 2;
    }
  }
  if (opt.corvid.empty() || opt.floor.empty()) fail("--corvid and --floor are required");
  if (opt.repsSmall < 1 || opt.repsLarge < 1) fail("repetitions must be at least 1");
  if (opt.formats.empty()) fail("no format to measure");
  if (opt.modes.empty()) fail("no mode to measure");
  if (opt.real) {
    // The groups' files of real cgroups depend on the controllers the host
    // enables; the sample counts are checked against the fixture only.
    opt.modes = {Mode::Default};
  }
  if (::geteuid() != 0) fail("needs root: the exporter runs in a private mount namespace");
  opt.corvid = fs::absolute(opt.corvid).string();
  opt.floor = fs::absolute(opt.floor).string();
  ::signal(SIGPIPE, SIG_IGN);

  if (opt.real) {
    // The cgroup2 mount of the real host stays in a mount namespace of our own.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      fail(std::string("private mount namespace: ") + std::strerror(errno));
    }
  }

  std::vector<Row> rows;
  std::vector<std::string> realFiles;
  for (const int n : opt.sizes) {
    for (const Mode mode : opt.modes) {
      std::vector<Row> more = measure(opt, n, mode, realFiles);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  if (opt.real) {
    std::printf("real cgroups in a private cgroup2 mount; statistics files the kernel offers:");
    for (const std::string& f : realFiles) std::printf(" %s", f.c_str());
    std::printf("\n");
  } else if (opt.slowEvery > 0) {
    std::printf(
        "fixture tree of plain files; %d%% of the containers (every %d-th) at "
        "corvid-test/lxc.payload.<name>, found through lxc-ls -f and their init's cgroup\n",
        100 / opt.slowEvery, opt.slowEvery);
  } else {
    std::printf("fixture tree of plain files\n");
  }

  std::printf("scrapes of /metrics; times in ms, wall median and p90, CPU mean per scrape\n");
  std::printf(
      "%6s %-7s %-8s %5s %9s %9s %9s %9s %9s %7s %9s %9s %7s %8s %8s %8s %7s %8s %10s %10s %9s  "
      "%-15s %-15s\n",
      "N", "mode", "format", "reps", "scrape", "p90", "1st byte", "floor", "p90", "ratio", "limit",
      "p90", "ratio", "cpu/scr", "cpu/flr", "cpu/lim", "cpu-rt", "samples", "body(B)", "text/body",
      "VmHWM", "load before", "load after");
  bool ok = true;
  for (const Row& r : rows) {
    const double shrink = r.textBytes > 0 && r.bodyBytes > 0
                              ? static_cast<double>(r.textBytes) / static_cast<double>(r.bodyBytes)
                              : 0.0;
    std::printf(
        "%6d %-7s %-8s %5d %9.3f %9.3f %9.3f %9.3f %9.3f %7.3f %9.3f %9.3f %7.3f %8.1f %8.1f %8.1f "
        "%7.3f %8d %10zu %10.2f %6.1fMiB  %-15s %-15s%s\n",
        r.n, modeName(r.mode), formatName(r.format), r.reps, r.scrapeMedian, r.scrapeP90,
        r.firstByteMedian, r.floorMedian, r.floorP90, r.scrapeMedian / r.floorMedian, r.limitMedian,
        r.limitP90, r.scrapeMedian / r.limitMedian, r.scrapeCpu, r.floorCpu, r.limitCpu,
        r.limitCpu > 0 ? r.scrapeCpu / r.limitCpu : 0.0, r.samples, r.bodyBytes, shrink,
        static_cast<double>(r.peakKiB) / 1024.0, r.loadBefore.c_str(), r.loadAfter.c_str(),
        r.ok ? "" : "  CHECK FAILED");
    ok = ok && r.ok;
  }
  // The targets, the same in both modes, against the limit measured in the
  // same run over the same files: at N=1000 and 5000 identity and protobuf
  // within 1.2, gzip within 1.3, zstd within 1.45; at N=10 and 100 every
  // format within 1.6; at most 12 MiB resident at N=1000 and 20 MiB at
  // N=5000, 14 and 24 MiB with the groups on.
  for (const Row& r : rows) {
    const double ratio = r.scrapeMedian / r.limitMedian;
    double limit = 1.6;
    if (r.n >= 1000) {
      limit = r.format == Format::Gzip ? 1.3 : r.format == Format::Zstd ? 1.45 : 1.2;
    }
    std::printf("target at N=%d %-7s %-8s: ratio to the limit %.3f %s %.2f", r.n, modeName(r.mode),
                formatName(r.format), ratio, ratio <= limit ? "<=" : "> (MISSED)", limit);
    if (r.n == 1000 || r.n == 5000) {
      const double mib = static_cast<double>(r.peakKiB) / 1024.0;
      const bool groups = r.mode != Mode::Default;
      const double mibLimit = r.n == 1000 ? (groups ? 14 : 12) : (groups ? 24 : 20);
      std::printf(", peak RSS %.1f MiB %s %.0f MiB", mib, mib <= mibLimit ? "<=" : "> (MISSED)",
                  mibLimit);
    }
    std::printf("\n");
  }
  return ok ? 0 : 1;
}
