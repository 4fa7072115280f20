/*
 * Checks how the text of /proc files is turned into numbers, and then whether a collector built on
 * them tells the truth about the running test process. The parser tests feed fixed strings and
 * expect an empty optional, not a zero, where a value cannot be read. The collector tests go
 * through gatherProcess, which registers a new collector in a registry of its own and gathers it
 * once, and SingleValue then picks one number out. Those numbers are compared with what the kernel
 * says through system calls. Some of these tests change descriptors or limits of the process, so
 * they put them back before they end.
 */
#include "pkg/prom/process_collector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/prom/registry.h"
#include "tests/pkg/prom/gather.h"

namespace corvid::prom {
namespace {

using procfs::Limits;
using procfs::NetDevTotals;
using procfs::ProcStat;
using test::GatherAll;
using test::SingleValue;

// What "unlimited" must parse to. It is distinct from an empty optional, which stands for a line
// that is missing or damaged.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();

// A /proc/<pid>/stat line after the name: state, then fields 4 to 52 with
// utime 17, stime 5, num_threads 7, starttime 98765, vsize 123456789, rss 4321.
constexpr std::string_view kStatTail =
    " S 1 1234 1234 0 -1 4194560 500 0 0 0 17 5 0 0 20 0 7 0 98765 123456789 4321 "
    "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// `head` supplies the pid and the name in parentheses; the tail begins with the blank before the
// state. The numbers therefore stay the same in each case and only the name varies.
std::string statLine(std::string_view head) { return std::string(head) + std::string(kStatTail); }

// ---- ParseProcStat

TEST(ParseProcStatTest, FieldsCountFromTheLastParenthesis) {
  struct Case {
    std::string name;
    std::string text;
  };
  // A name may itself hold blanks, parentheses and line feeds, so only the last ')' marks where
  // the fields begin. In the digits case, counting from the first ')' would take 1 as field 3 and
  // arrive at "12)" for field 14, utime, instead of 17.
  const Case cases[] = {
      {"plain name", statLine("1234 (corvid)")},
      {"spaces and parentheses in the name", statLine("1234 (a b) c)")},
      {"digits after a ')' inside the name", statLine("1234 (x) 1 2 3 4 5 6 7 8 9 10 11 12)")},
      {"empty name", statLine("1234 ()")},
      {"line feed inside the name", statLine("1234 (a\n) b)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcStat st = procfs::ParseProcStat(c.text);
    // With the state as field 3, utime is field 14, stime 15, num_threads 20, starttime 22, vsize
    // 23 and rss 24. The parser hands the numbers over as written, with no conversion of ticks or
    // pages.
    EXPECT_EQ(st.utime, 17u);
    EXPECT_EQ(st.stime, 5u);
    EXPECT_EQ(st.numThreads, 7u);
    EXPECT_EQ(st.startTime, 98765u);
    EXPECT_EQ(st.vsize, 123456789u);
    EXPECT_EQ(st.rss, 4321u);
  }
}

TEST(ParseProcStatTest, UnreadableFieldsAreLeftEmptyOneByOne) {
  // Truncated right after vsize: rss is missing, the rest is there.
  const ProcStat truncated =
      procfs::ParseProcStat("1 (a) S 1 1 1 0 -1 0 0 0 0 0 17 5 0 0 20 0 7 0 98765 123456789");
  EXPECT_EQ(truncated.utime, 17u);
  EXPECT_EQ(truncated.vsize, 123456789u);
  EXPECT_EQ(truncated.rss, std::nullopt);

  // A damaged utime and a negative rss spoil only themselves.
  const ProcStat damaged = procfs::ParseProcStat(
      "1 (a) S 1 1 1 0 -1 0 0 0 0 0 1x7 5 0 0 20 0 7 0 98765 123456789 -1 0\n");
  // "1x7" must not be read as 1, yet it still takes up its place, so stime is found in the next
  // field. The -1 of rss must not wrap round to a huge unsigned number.
  EXPECT_EQ(damaged.utime, std::nullopt);
  EXPECT_EQ(damaged.stime, 5u);
  EXPECT_EQ(damaged.startTime, 98765u);
  EXPECT_EQ(damaged.rss, std::nullopt);

  // No closing parenthesis: nothing can be located.
  for (std::string_view text :
       {"", "1234", "1234 (corvid S 1 2 3 4 5 6 7 8 9 10 11 12 13 14", "1234 (corvid)"}) {
    SCOPED_TRACE(text);
    const ProcStat st = procfs::ParseProcStat(text);
    // Tests presence, not value: an optional holding 0 would fail here too. The last text does
    // have its parenthesis, but no field follows it.
    EXPECT_FALSE(st.utime || st.stime || st.numThreads || st.startTime || st.vsize || st.rss);
  }
}

// ---- ParseBootTime

TEST(ParseBootTimeTest, ReadsTheBtimeLineOnly) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> want;
  };
  // The key must match as a whole word and its value as a whole number: "btimex 5" is another key,
  // and "17x" must not give 17.
  const Case cases[] = {
      {"cpu  1 2 3 4\ncpu0 1 2 3 4\nintr 99 1 2\nctxt 5\nbtime 1700000000\nprocesses 9\n",
       1700000000},
      {"btime 42", 42},  // last line without a line feed
      {"cpu 1\nprocesses 9\n", std::nullopt},
      {"btimex 5\nbtime\n", std::nullopt},  // neither is the btime line with a value
      {"btime 17x\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares optionals, so where nothing is wanted a result of 0 fails as well.
    EXPECT_EQ(procfs::ParseBootTime(c.text), c.want);
  }
}

// ---- ParseLimits

constexpr std::string_view kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max stack size            8388608              unlimited            bytes     \n"
    "Max processes             96352                96352                processes \n"
    "Max open files            1024                 524288               files     \n"
    "Max locked memory         8388608              8388608              bytes     \n"
    "Max address space         unlimited            unlimited            bytes     \n"
    "Max nice priority         0                    0                    \n";

// The soft limit is the first of the two value columns: 1024 for open files, not the hard limit
// 524288.
TEST(ParseLimitsTest, TakesTheSoftLimits) {
  const Limits limits = procfs::ParseLimits(kLimits);
  EXPECT_EQ(limits.maxOpenFiles, 1024u);
  EXPECT_EQ(limits.maxAddressSpace, kUnlimited);

  // Turns round which limit is unlimited, and leaves out the heading and the last line feed.
  // 4294967296 is 2^32, one more than 32 bits hold, so a narrower type on the way would show.
  const Limits swapped = procfs::ParseLimits(
      "Max open files            unlimited            unlimited            files\n"
      "Max address space         4294967296           unlimited            bytes");
  EXPECT_EQ(swapped.maxOpenFiles, kUnlimited);
  EXPECT_EQ(swapped.maxAddressSpace, 4294967296u);
}

TEST(ParseLimitsTest, MissingOrDamagedLinesGiveNothing) {
  // Covers, in order, empty text, a heading alone, values that are not unsigned numbers, and
  // labels that nearly fit: "Max open filesX" only begins like the real one, and the last line
  // ends before its value.
  for (std::string_view text : {
           "",
           "Limit                     Soft Limit           Hard Limit           Units\n",
           "Max open files            -5                   5                    files\n"
           "Max address space         lots                 unlimited            bytes\n",
           "Max open filesX           10                   10                   files\n"
           "Max address space\n",
       }) {
    SCOPED_TRACE(text);
    const Limits limits = procfs::ParseLimits(text);
    EXPECT_EQ(limits.maxOpenFiles, std::nullopt);
    EXPECT_EQ(limits.maxAddressSpace, std::nullopt);
  }
}

// ---- ParseNetDev

constexpr std::string_view kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// After the colon, the first number is the bytes received and the ninth the bytes sent. For wlan0
// these are 9000000000000 and 1000000. The sums, 9000142514796 and 1240093, are far below 2^53, so
// the doubles can be compared exactly. The empty last line must not count as malformed.
TEST(ParseNetDevTest, SumsTheByteColumnsOfAllInterfaces) {
  const std::string text =
      std::string(kNetDevHeader) +
      "    lo:    3267      29    0    0    0     0          0         0     3268      29    0    "
      "0    0     0       0          0\n"
      "  eth0: 142511529    4519    0    0    0     0          0         0   236825    3479    0 "
      "   0    0     0       0          0\n"
      // A wide first number leaves no space after the colon.
      "wlan0:9000000000000 1 2 3 4 5 6 7 1000000 8 9 10 11 12 13 14\n"
      "\n";
  const std::optional<NetDevTotals> totals = procfs::ParseNetDev(text);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->receiveBytes, 3267.0 + 142511529.0 + 9000000000000.0);
  EXPECT_EQ(totals->transmitBytes, 3268.0 + 236825.0 + 1000000.0);
}

// A table with a heading and no rows is valid and gives zeros, unlike text that cannot be read,
// which gives no totals.
TEST(ParseNetDevTest, NoInterfacesSumToZero) {
  const std::optional<NetDevTotals> totals = procfs::ParseNetDev(kNetDevHeader);
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->receiveBytes, 0);
  EXPECT_EQ(totals->transmitBytes, 0);
}

// One bad row voids the whole result. In the last case lo is readable and only eth0 is not; a sum
// of lo alone would pass for a total while leaving an interface out.
TEST(ParseNetDevTest, MalformedInputGivesNothing) {
  const std::string header(kNetDevHeader);
  for (const std::string& text : {
           std::string(),
           std::string("    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"),  // no header
           header + "    lo 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",       // no colon
           header + "    lo: 1 2 3 4 5 6 7 8\n",                             // no transmit bytes
           header + "    lo: 1 2 3 4 5 6 7 8 x 10 11 12 13 14 15 16\n",
           header + "    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n  eth0: -1 0 0 0 0 0 0 0 "
                    "0 0 0 0 0 0 0 0\n",
       }) {
    SCOPED_TRACE(text);
    EXPECT_EQ(procfs::ParseNetDev(text), std::nullopt);
  }
}

// ---- robustness

// Every parser on every prefix of a real layout, and on that layout with each
// byte in turn replaced by a separator: nothing may crash or read out of
// bounds (the sanitizer build checks the latter).
TEST(ProcfsParsersTest, SurviveTruncatedAndDamagedInput) {
  const std::string stat = statLine("1234 (a b) c)");
  const std::string netDev = std::string(kNetDevHeader) +
                             "    lo:    3267      29    0    0    0     0          0    "
                             "     0     3268      29    0    0    0     0       0     0\n";
  const std::string btime = "cpu 1 2\nbtime 1700000000\n";
  uint64_t seen = 0;  // keeps the results observable
  // Each text goes to all four parsers, so each one also meets the layouts meant for the others.
  auto parseAll = [&seen](std::string_view s) {
    const ProcStat st = procfs::ParseProcStat(s);
    seen += st.utime.value_or(0) + st.rss.value_or(0);
    seen += procfs::ParseBootTime(s).value_or(0);
    const Limits l = procfs::ParseLimits(s);
    // The unlimited address space adds 2^64 - 1, which wraps: 1024 plus that gives 1023. Unsigned
    // arithmetic defines this, and the sum is not used as a quantity.
    seen += l.maxOpenFiles.value_or(0) + l.maxAddressSpace.value_or(0);
    seen += procfs::ParseNetDev(s).has_value();
  };
  for (const std::string& text : {stat, std::string(kLimits), netDev, btime}) {
    // Runs from the empty text up to and including the whole one.
    for (size_t n = 0; n <= text.size(); ++n) {
      // A copy of exactly n bytes, so a read past the end is caught.
      const std::string prefix = text.substr(0, n);
      parseAll(prefix);
    }
    for (char replacement : {')', ':', '\n', ' ', '\0', '|'}) {
      std::string damaged = text;
      // `c` refers into `damaged`, so parseAll sees the full text with exactly one byte changed.
      // The byte must be put back before the next step, or the damage would pile up.
      for (char& c : damaged) {
        const char saved = c;
        c = replacement;
        parseAll(damaged);
        c = saved;
      }
    }
  }
  EXPECT_GT(seen, 0u);
}

// ---- ReadFile

TEST(ReadFileTest, ReadsWholeFilesAndReportsMissingOnes) {
  // A writable array, since mkstemp replaces the X's in place with the name it chose.
  char path[] = "/tmp/corvid_readfile_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string content;
  // Counting upwards makes the text differ along its length, so a block that was lost, repeated or
  // swapped would show in the comparison.
  for (int i = 0; content.size() < 100000; ++i) content += std::to_string(i) + ' ';
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);

  // The buffer starts filled to show that a reading replaces its content and does not append to
  // it.
  std::string buf = "left over";
  EXPECT_TRUE(procfs::ReadFile(path, buf));
  EXPECT_EQ(buf, content);
  ::unlink(path);

  // The file is gone now, and the buffer still holds the text read before. A failed reading must
  // empty it, so that old content is not taken for new.
  EXPECT_FALSE(procfs::ReadFile(path, buf));
  EXPECT_TRUE(buf.empty());

  // A /proc file reports size 0 but has content.
  ASSERT_TRUE(procfs::ReadFile("/proc/self/stat", buf));
  EXPECT_EQ(buf.back(), '\n');
  // The first field of the stat line is the pid, which shows that the content belongs to this
  // process.
  EXPECT_EQ(buf.substr(0, buf.find(' ')), std::to_string(::getpid()));
}

// ---- the collector on this process

const char* const kProcessFamilies[] = {"process_cpu_seconds_total",
                                        "process_open_fds",
                                        "process_max_fds",
                                        "process_virtual_memory_bytes",
                                        "process_virtual_memory_max_bytes",
                                        "process_resident_memory_bytes",
                                        "process_start_time_seconds",
                                        "process_network_receive_bytes_total",
                                        "process_network_transmit_bytes_total"};

// Each call makes a new registry and collector, so nothing carries over between two gatherings.
// The check is EXPECT because ASSERT cannot be used in a function that returns a value.
std::map<std::string, test::Gathered> gatherProcess() {
  Registry reg;
  EXPECT_FALSE(reg.Register(NewProcessCollector()));
  return GatherAll(reg);
}

TEST(ProcessCollectorTest, GathersTheNineFamiliesWithTheirTypesAndHelp) {
  const auto families = gatherProcess();
  // Nine families here, and each of the nine distinct names found below, together mean that no
  // other family was gathered.
  ASSERT_EQ(families.size(), 9u);
  const std::set<std::string> counters = {"process_cpu_seconds_total",
                                          "process_network_receive_bytes_total",
                                          "process_network_transmit_bytes_total"};
  for (const char* name : kProcessFamilies) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(families.contains(name));
    const test::Gathered& g = families.at(name);
    EXPECT_EQ(g.type, counters.contains(name) ? MetricType::Counter : MetricType::Gauge);
    SingleValue(families, name);  // one sample, no labels
  }
  EXPECT_EQ(families.at("process_cpu_seconds_total").help,
            "Total user and system CPU time spent in seconds.");
  EXPECT_EQ(families.at("process_virtual_memory_max_bytes").help,
            "Maximum amount of virtual memory available in bytes.");
  EXPECT_EQ(families.at("process_network_transmit_bytes_total").help,
            "Number of bytes sent by the process over the network.");
}

TEST(ProcessCollectorTest, AnnouncesWhatItCollects) {
  auto collector = NewProcessCollector();
  std::vector<const Desc*> descs;
  collector->Describe(descs);
  std::set<std::string> announced;
  for (const Desc* d : descs) {
    EXPECT_TRUE(d->VariableLabels().empty()) << d->Name();
    announced.insert(d->Name());
  }
  // Compared as sets, so the order of the descriptions does not matter.
  EXPECT_EQ(announced,
            std::set<std::string>(std::begin(kProcessFamilies), std::end(kProcessFamilies)));

  // Announcing makes a second process collector in the same registry a conflict.
  Registry reg;
  EXPECT_FALSE(reg.Register(collector));
  EXPECT_TRUE(reg.Register(NewProcessCollector()));
}

// Descriptors that are open right now, found one by one.
double probeOpenFds() {
  // fcntl with F_GETFD fails on a number that is not open and opens nothing itself, so probing
  // leaves the count alone. The search ends at the soft limit, or at 1048576 when that limit is
  // higher, to keep the loop short.
  rlimit files{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  double n = 0;
  for (rlim_t fd = 0; fd < files.rlim_cur && fd < 1 << 20; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
  }
  return n;
}

TEST(ProcessCollectorTest, OpenFdsFollowOpenAndClose) {
  // The comparisons below hold only while nothing else in the process opens or closes descriptors.
  const double before = SingleValue(gatherProcess(), "process_open_fds");
  EXPECT_GE(before, 3);  // standard input, output and error
  // The descriptor that lists /proc/self/fd is not one of the process's own.
  EXPECT_EQ(before, probeOpenFds());
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SingleValue(gatherProcess(), "process_open_fds"), before + 1);
  ::close(fd);
  EXPECT_EQ(SingleValue(gatherProcess(), "process_open_fds"), before);
}

TEST(ProcessCollectorTest, MemoryIsPlausible) {
  const auto families = gatherProcess();
  const double rss = SingleValue(families, "process_resident_memory_bytes");
  const double vsize = SingleValue(families, "process_virtual_memory_bytes");
  EXPECT_GT(rss, 0);
  // The kernel counts resident memory in pages, so the value in bytes must be a whole multiple of
  // the page size.
  EXPECT_EQ(std::fmod(rss, static_cast<double>(::sysconf(_SC_PAGESIZE))), 0);
  EXPECT_LE(rss, vsize);
}

TEST(ProcessCollectorTest, LimitsMatchTheKernelsAndFollowChanges) {
  rlimit as{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &as), 0);
  // The largest 64-bit number, 2^64 - 1, has no exact double and rounds to 2^64, the literal used
  // here.
  const double wantAs =
      as.rlim_cur == RLIM_INFINITY ? 18446744073709551616.0 : static_cast<double>(as.rlim_cur);
  EXPECT_EQ(SingleValue(gatherProcess(), "process_virtual_memory_max_bytes"), wantAs);

  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(SingleValue(gatherProcess(), "process_max_fds"), static_cast<double>(files.rlim_cur));

  // Lower the soft limit for a moment; the hard limit allows raising it back.
  rlimit lowered = files;
  // Always differs from the present limit: 1024 becomes 200, while 100 becomes 99.
  lowered.rlim_cur = std::min<rlim_t>(files.rlim_cur - 1, 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // The value is only stored here and compared after the old limit is back, so a mismatch cannot
  // leave later tests with the lowered one.
  const double seen = SingleValue(gatherProcess(), "process_max_fds");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_EQ(seen, static_cast<double>(lowered.rlim_cur));
}

// CPU time of the whole process in fractions of a second, a finer source than the clock ticks in
// /proc.
double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(ProcessCollectorTest, CpuSecondsTrackTheProcessClock) {
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Read before the first gathering, as clockAfter is read after the second, so that the two clock
  // readings enclose both collected values.
  const double clockBefore = processCpuSeconds();
  const double first = SingleValue(gatherProcess(), "process_cpu_seconds_total");
  // Burn about 50 ms of CPU time.
  volatile uint64_t sink = 0;
  while (processCpuSeconds() < clockBefore + 0.05) sink = sink + 1;
  const double second = SingleValue(gatherProcess(), "process_cpu_seconds_total");
  const double clockAfter = processCpuSeconds();

  EXPECT_GE(first, 0);
  EXPECT_GE(second, first);
  // The kernel rounds down to whole ticks.
  EXPECT_GE(first, clockBefore - 3 * tick);
  EXPECT_LE(second, clockAfter + tick);
  // The growth may fall short of 0.05: the loop counts from clockBefore, so the first gathering
  // uses up part of that time, and rounding to ticks takes more. At 100 ticks a second the bound
  // is 0.02.
  EXPECT_GE(second - first, 0.05 - 3 * tick);
}

TEST(ProcessCollectorTest, StartTimeIsRecent) {
  const double start = SingleValue(gatherProcess(), "process_start_time_seconds");
  const double now = static_cast<double>(std::time(nullptr));
  // std::time drops the fraction of the second, so a process started at 1000.7 can seem to lie
  // ahead of a clock that says 1000. The two seconds allow for such rounding.
  EXPECT_LE(start, now + 2);
  EXPECT_GE(start, now - 600);  // this test process started minutes ago at most
}

TEST(ProcessCollectorTest, LoopbackTrafficRaisesTheNetworkCounters) {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  // The port was left at 0, so bind let the kernel pick a free one. This call writes it into
  // `addr`, and the datagram below is then sent to the very socket that sends it.
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  const auto before = gatherProcess();
  const double rx0 = SingleValue(before, "process_network_receive_bytes_total");
  const double tx0 = SingleValue(before, "process_network_transmit_bytes_total");
  EXPECT_GE(rx0, 0);
  EXPECT_GE(tx0, 0);

  const std::string payload(4000, 'x');
  ASSERT_EQ(::sendto(sock, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr),
            static_cast<ssize_t>(payload.size()));
  char back[4096];
  // Waits until the datagram has arrived, so it has passed through the loopback interface before
  // the second gathering. The buffer is larger than the payload, so the full 4000 bytes are
  // returned.
  ASSERT_EQ(::recv(sock, back, sizeof back, 0), static_cast<ssize_t>(payload.size()));
  ::close(sock);

  const auto after = gatherProcess();
  // A lower bound only: packet headers count too, and other traffic may pass in the meantime. Over
  // loopback the same datagram raises both the received and the sent bytes.
  EXPECT_GE(SingleValue(after, "process_network_receive_bytes_total"), rx0 + 4000);
  EXPECT_GE(SingleValue(after, "process_network_transmit_bytes_total"), tx0 + 4000);
}

}  // namespace
}  // namespace corvid::prom
