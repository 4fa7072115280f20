/*
 * Reads figures about the running process from /proc and hands them to a sink as metrics. The
 * procfs functions split the work in two: ReadFile loads a file into a buffer, and the parsers
 * pick numbers out of that text without touching the system. The collector joins them on each
 * Collect, reusing one buffer from file to file, so a file's numbers must be parsed out before the
 * next one is read. A file or field that cannot be read leaves out the metrics that depend on it,
 * and the others are still reported.
 */
#include "pkg/prom/process_collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "pkg/utils/ascii.h"

namespace corvid::prom {
namespace procfs {
namespace {

// Takes the next white-space separated field off the front of `rest`; empty
// when there is none left.
std::string_view nextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && utils::IsSpace(rest[i])) ++i;
  size_t j = i;
  while (j < rest.size() && !utils::IsSpace(rest[j])) ++j;
  const std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

// Takes the next line (without its line feed) off the front of `rest`.
bool nextLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const size_t nl = rest.find('\n');
  // Without a line feed `nl` is npos, and substr then takes all that is left, so an unterminated
  // last line still counts.
  line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  return true;
}

// Accepts a string made up entirely of decimal digits that fits in 64 bits; a sign, a trailing
// unit, an overflow or an empty field gives no value.
std::optional<uint64_t> parseU64(std::string_view s) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The soft limit of the line for `name`, when `line` is that line.
std::optional<uint64_t> softLimit(std::string_view line, std::string_view name) {
  // A space must follow the name, so that a longer limit name with the same beginning does not
  // match.
  if (!line.starts_with(name) || line.size() == name.size() || !utils::IsSpace(line[name.size()])) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(name.size());
  const std::string_view soft = nextField(rest);
  // No limit is reported as the largest 64-bit number, which keeps it apart from a line that is
  // missing or unreadable.
  if (soft == "unlimited") return std::numeric_limits<uint64_t>::max();
  return parseU64(soft);
}

}  // namespace

ProcStat ParseProcStat(std::string_view text) {
  ProcStat st;
  // The process name stands in parentheses and may itself hold spaces and ")", so the search runs
  // from the end: in "7 (a) b) S 1" the fields start at "S". Splitting from the front would shift
  // every later index.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return st;
  std::string_view rest = text.substr(close + 1);
  // The first field after the name is field 3 (the state) in proc(5)'s
  // numbering, so field n sits at index n - 3 here.
  for (int i = 0;; ++i) {
    const std::string_view f = nextField(rest);
    if (f.empty()) break;
    switch (i) {
      case 14 - 3:
        st.utime = parseU64(f);
        break;
      case 15 - 3:
        st.stime = parseU64(f);
        break;
      case 20 - 3:
        st.numThreads = parseU64(f);
        break;
      case 22 - 3:
        st.startTime = parseU64(f);
        break;
      case 23 - 3:
        st.vsize = parseU64(f);
        break;
      case 24 - 3:
        st.rss = parseU64(f);
        // The last field needed; the rest of the line is not split. A shorter line leaves the
        // fields it lacks empty.
        return st;
      default:
        break;
    }
  }
  return st;
}

// Finds the "btime" line of /proc/stat, the boot time in seconds since the epoch, and stops at the
// first one, whether or not its number parses.
std::optional<uint64_t> ParseBootTime(std::string_view procStat) {
  std::string_view line;
  while (nextLine(procStat, line)) {
    if (!line.starts_with("btime ")) continue;
    std::string_view rest = line.substr(6);
    return parseU64(nextField(rest));
  }
  return std::nullopt;
}

Limits ParseLimits(std::string_view text) {
  Limits limits;
  std::string_view line;
  while (nextLine(text, line)) {
    if (auto v = softLimit(line, "Max open files")) limits.maxOpenFiles = v;
    if (auto v = softLimit(line, "Max address space")) limits.maxAddressSpace = v;
  }
  return limits;
}

// Sums received and sent bytes over all interfaces listed, loopback included. One malformed line
// voids the whole result, since a partial sum would make the counters appear to drop.
std::optional<NetDevTotals> ParseNetDev(std::string_view text) {
  std::string_view line;
  // Two header lines that name the receive and transmit columns.
  for (int i = 0; i < 2; ++i) {
    if (!nextLine(text, line) || line.find('|') == std::string_view::npos) return std::nullopt;
  }
  NetDevTotals totals;
  while (nextLine(text, line)) {
    std::string_view rest = line;
    if (nextField(rest).empty()) continue;  // blank line
    // Interface names cannot hold ':', so the first one ends the name; the
    // kernel leaves no space after it when the first number is wide.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    rest = line.substr(colon + 1);
    std::optional<uint64_t> rx, tx;
    // Eight receive columns come before the transmit ones, and bytes lead each group, so fields 0
    // and 8 are the two wanted. A line cut short gives an empty field 8 and so no `tx`.
    for (int i = 0; i <= 8; ++i) {
      const std::string_view f = nextField(rest);
      if (i == 0) rx = parseU64(f);
      if (i == 8) tx = parseU64(f);
    }
    if (!rx || !tx) return std::nullopt;
    totals.receiveBytes += static_cast<double>(*rx);
    totals.transmitBytes += static_cast<double>(*tx);
  }
  return totals;
}

// Replaces the contents of `buf` with the file's; on failure `buf` is left empty. The caller's
// buffer keeps its capacity, so later reads can do without allocating.
bool ReadFile(const char* path, std::string& buf) {
  buf.clear();
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t used = 0;
  bool ok = true;
  for (;;) {
    // Files under /proc report no size, so read until the end.
    if (buf.size() - used < 1024) buf.resize(std::max<size_t>(4096, buf.size() * 2));
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused tail, which would otherwise reach the parsers as zero bytes.
  buf.resize(ok ? used : 0);
  return ok;
}

}  // namespace procfs

namespace {

// Entries of /proc/self/fd, without the descriptor that lists them.
std::optional<uint64_t> countOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  uint64_t count = 0;
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // is cleared before the loop and checked before closedir can change it.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name.starts_with('.')) continue;
    int fd = -1;
    std::from_chars(name.data(), name.data() + name.size(), fd);
    if (fd != own) ++count;
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  if (!ok) return std::nullopt;
  return count;
}

// Holds nothing that changes between collections: the members are const and the read buffer is
// local to Collect.
class ProcessCollector final : public Collector {
 public:
  ProcessCollector()
      : cpu_("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", {}),
        openFds_("process_open_fds", "Number of open file descriptors.", {}),
        maxFds_("process_max_fds", "Maximum number of open file descriptors.", {}),
        vsize_("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}),
        vsizeMax_("process_virtual_memory_max_bytes",
                  "Maximum amount of virtual memory available in bytes.", {}),
        rss_("process_resident_memory_bytes", "Resident memory size in bytes.", {}),
        startTime_("process_start_time_seconds",
                   "Start time of the process since unix epoch in seconds.", {}),
        netRx_("process_network_receive_bytes_total",
               "Number of bytes received by the process over the network.", {}),
        netTx_("process_network_transmit_bytes_total",
               "Number of bytes sent by the process over the network.", {}),
        clockTicks_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
        pageSize_(static_cast<double>(::sysconf(_SC_PAGESIZE))) {}

  // Hands out pointers to members, which are valid only as long as this collector lives.
  void Describe(std::vector<const Desc*>& out) const override {
    out.insert(out.end(), {&cpu_, &openFds_, &maxFds_, &vsize_, &vsizeMax_, &rss_, &startTime_,
                           &netRx_, &netTx_});
  }

  void Collect(Sink& sink) override {
    std::string buf;
    buf.reserve(4096);
    collectStat(sink, buf);
    // Each reading is sent only when it was obtained, so a failure shows as a missing metric and
    // not as a misleading zero.
    if (const auto n = countOpenFds()) sink.Gauge(openFds_, {}, static_cast<double>(*n));
    if (procfs::ReadFile("/proc/self/limits", buf)) {
      const procfs::Limits limits = procfs::ParseLimits(buf);
      if (limits.maxOpenFiles) sink.Gauge(maxFds_, {}, static_cast<double>(*limits.maxOpenFiles));
      if (limits.maxAddressSpace) {
        sink.Gauge(vsizeMax_, {}, static_cast<double>(*limits.maxAddressSpace));
      }
    }
    if (procfs::ReadFile("/proc/self/net/dev", buf)) {
      if (const auto totals = procfs::ParseNetDev(buf)) {
        sink.Add(netRx_, MetricType::Counter, {}, totals->receiveBytes);
        sink.Add(netTx_, MetricType::Counter, {}, totals->transmitBytes);
      }
    }
  }

 private:
  // CPU time, memory sizes and start time, all from /proc/self/stat.
  void collectStat(Sink& sink, std::string& buf) const {
    if (!procfs::ReadFile("/proc/self/stat", buf)) return;
    const procfs::ProcStat st = procfs::ParseProcStat(buf);
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3
    // seconds. The check on the tick rate keeps out sysconf's -1.
    if (st.utime && st.stime && clockTicks_ > 0) {
      sink.Add(cpu_, MetricType::Counter, {},
               static_cast<double>(*st.utime + *st.stime) / clockTicks_);
    }
    if (st.vsize) sink.Gauge(vsize_, {}, static_cast<double>(*st.vsize));
    // The kernel counts resident memory in pages but virtual memory in bytes, so only this one is
    // scaled.
    if (st.rss && pageSize_ > 0) sink.Gauge(rss_, {}, static_cast<double>(*st.rss) * pageSize_);
    // Reading /proc/stat overwrites `buf`, which is fine by now because `st` holds parsed numbers
    // and no views into it.
    if (!st.startTime || clockTicks_ <= 0 || !procfs::ReadFile("/proc/stat", buf)) return;
    if (const auto boot = procfs::ParseBootTime(buf)) {
      // The start time is in ticks since boot, so it is added to the boot time: booted at 1000 and
      // started after 250 ticks at 100 per second gives 1002.5.
      sink.Gauge(startTime_, {},
                 static_cast<double>(*boot) + static_cast<double>(*st.startTime) / clockTicks_);
    }
  }

  const Desc cpu_, openFds_, maxFds_, vsize_, vsizeMax_, rss_, startTime_, netRx_, netTx_;
  const double clockTicks_;  // sysconf gives -1 when unknown
  const double pageSize_;
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace corvid::prom
