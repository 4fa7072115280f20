/*
 * Runs parseNetDev over text held in memory, HiddenInterface over bare names, and ReadNetDev over
 * real files in a temporary directory laid out like a process's own. The parser tests are tables:
 * each case puts the two header lines in front of the lines under test, so that a refusal comes
 * from the line and not from a lacking header. The reader tests go through a ProcessDir, whose
 * open descriptor leads to net/dev and whose path appears in error texts. They also pass in the
 * buffer, the device list and the full path, which the caller owns and may use again.
 */
#include "internal/lxc/net_dev.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/lxc/statfile.h"
#include "pkg/utils/file.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::TempDir;
using testing_util::writeFile;

constexpr std::string_view kHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// A line as the kernel prints it: the name right-aligned in six columns,
// then the 16 counters; counter i is `base` + i.
std::string line(std::string_view name, std::uint64_t base) {
  // The size is compared before subtracting because the difference is unsigned: "d0" gets 4
  // spaces, while the 8 characters of "dummy299" would wrap round to a huge count.
  std::string out(name.size() < 6 ? 6 - name.size() : 0, ' ');
  out += std::string(name) + ":";
  for (std::uint64_t i = 0; i < kNetDevColumns; ++i) out += " " + std::to_string(base + i);
  return out + "\n";
}

// The eight counters kept out of a line's sixteen: columns 0 to 3 for receive and 8 to 11 for
// transmit. For a line made with base 1000, rxBytes is 1000, rxDrop 1003, txBytes 1008 and txDrop
// 1011.
struct Want {
  std::string name;
  std::uint64_t rxBytes, rxPackets, rxErrs, rxDrop, txBytes, txPackets, txErrs, txDrop;
};

void expectDevices(const std::vector<NetDevice>& got, const std::vector<Want>& want) {
  // The sizes must agree before the loop indexes `got`. A fatal failure here leaves only this
  // helper, so the calling test goes on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].Name, want[i].name);
    EXPECT_EQ(got[i].ReceiveBytes, want[i].rxBytes);
    EXPECT_EQ(got[i].ReceivePackets, want[i].rxPackets);
    EXPECT_EQ(got[i].ReceiveErrors, want[i].rxErrs);
    EXPECT_EQ(got[i].ReceiveDropped, want[i].rxDrop);
    EXPECT_EQ(got[i].TransmitBytes, want[i].txBytes);
    EXPECT_EQ(got[i].TransmitPackets, want[i].txPackets);
    EXPECT_EQ(got[i].TransmitErrors, want[i].txErrs);
    EXPECT_EQ(got[i].TransmitDropped, want[i].txDrop);
  }
}

TEST(NetDevTest, ParsesTheKernelsLines) {
  // The non-zero counters of eth0 differ from one another, and its multicast count of 12 belongs
  // to no wanted field, so a column read from the wrong place shows up.
  const std::string real = std::string(kHeader) +
                           "    lo:   12345     100    0    0    0     0          0         0    "
                           "12345     100    0    0    0     0       0          0\n"
                           "  eth0: 9876543    7021    3    5    0     0          0        12  "
                           "1234567    4011    1    2    0     0       0          0\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<Want> want;
  };
  const std::string longName = "abcdefghijklmno";  // 15 characters, IFNAMSIZ - 1
  // 18446744073709551615 is 2^64-1, the largest value a counter can hold. 9007199254740993 is
  // 2^53+1, which a double would round to 9007199254740992, so a parser going through floating
  // point fails that case.
  const Case cases[] = {
      {"the kernel's own text",
       real,
       {{"lo", 12345, 100, 0, 0, 12345, 100, 0, 0},
        {"eth0", 9876543, 7021, 3, 5, 1234567, 4011, 1, 2}}},
      {"headers alone: no interface", std::string(kHeader), {}},
      {"a long name whose colon touches the first number",
       std::string(kHeader) + longName +
           ":18446744073709551615 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",
       {{longName, 18446744073709551615u, 1, 2, 3, 8, 9, 10, 11}}},
      {"64-bit values beyond 2^53 stay exact",
       std::string(kHeader) + line("d0", 9007199254740993u),
       {{"d0", 9007199254740993u, 9007199254740994u, 9007199254740995u, 9007199254740996u,
         9007199254741001u, 9007199254741002u, 9007199254741003u, 9007199254741004u}}},
      {"more columns than today's are ignored, blank lines skipped",
       std::string(kHeader) + "\n  eth1: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18\n\n",
       {{"eth1", 1, 2, 3, 4, 9, 10, 11, 12}}},
      {"no final line feed",
       std::string(kHeader) + "  eth2: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
       {{"eth2", 1, 2, 3, 4, 9, 10, 11, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<NetDevice> got;
    // The second parse runs only when the assertion fails, to fetch the message for the report.
    ASSERT_FALSE(parseNetDev(c.text, got)) << parseNetDev(c.text, got).Message();
    expectDevices(got, c.want);
  }
}

// A single bad line fails the whole text, and the error quotes that line without its leading
// blanks, so "  eth0: 1 2" would be reported as "eth0: 1 2".
TEST(NetDevTest, RefusesWhatIsNotTheKernelsText) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  // A well-formed line. Given twice without headers it shows that two lines of any kind do not
  // pass for the header; put before a bad line it shows that devices already parsed are not handed
  // out.
  const std::string ok = "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n";
  const Case cases[] = {
      {"empty", "", "invalid net/dev header"},
      {"one header line", "Inter-|   Receive  |  Transmit\n", "invalid net/dev header"},
      {"no header, interfaces at once", ok + ok, "invalid net/dev header"},
      {"too few counters", std::string(kHeader) + "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n",
       "invalid net/dev line: eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"},
      {"past 2^64-1",
       std::string(kHeader) + "  eth0: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "invalid net/dev line: eth0: 18446744073709551616 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"a word for a counter",
       std::string(kHeader) + "  eth0: 1 2 3 x 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "invalid net/dev line: eth0: 1 2 3 x 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"no colon", std::string(kHeader) + ok + "  eth1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "invalid net/dev line: eth1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"no name", std::string(kHeader) + "   : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "invalid net/dev line: : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {"a name with a space",
       std::string(kHeader) + " a b: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n",
       "invalid net/dev line: a b: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with three entries, so the check for an empty list proves that a failed parse clears
    // what the caller had.
    std::vector<NetDevice> got(3);
    const utils::Error err = parseNetDev(c.text, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_TRUE(got.empty());
  }
}

TEST(NetDevTest, LeavesOutLoopbackAndNestedContainersHostSides) {
  // "lo" has to match as a whole, since "lo0" stays visible, while "veth" and "docker" match as
  // prefixes: "dockerish" is hidden, but "eth0veth" and "br-docker" are not. "l" is shorter than
  // any of these words.
  const std::pair<const char*, bool> cases[] = {
      {"lo", true},        {"veth1a2b3c", true}, {"veth", true},   {"docker0", true},
      {"nerdctl0", true},  {"eth0", false},      {"lo0", false},   {"eth0veth", false},
      {"dockerish", true}, {"br-docker", false}, {"wlan0", false}, {"l", false},
  };
  for (const auto& [name, hidden] : cases) {
    EXPECT_EQ(HiddenInterface(name), hidden) << name;
  }
}

// The reader goes on until a read gives nothing: a file of many interfaces,
// far past one read's room, comes whole.
TEST(NetDevTest, ReadsTheWholeFileOfManyInterfaces) {
  TempDir tmp;
  std::string text(kHeader);
  // Interface i counts up from 1000 * i, so the numbers also tell which line a device came from.
  for (int i = 0; i < 300; ++i) text += line("dummy" + std::to_string(i), 1000u * i);
  writeFile(tmp.path() / "42" / "net" / "dev", text);
  // Guards the test itself: a shorter text might fit in one read and would then prove nothing
  // about reading on.
  ASSERT_GT(text.size(), 30000u);
  const utils::UniqueFd root(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ProcessDir process;
  ASSERT_FALSE(OpenProcessDir(root.get(), false, tmp.path().string(), 42, process));
  std::string buffer, full;
  std::vector<NetDevice> got;
  const std::string pidPath = (tmp.path() / "42").string();
  // `full` is filled in on success too, not just for an error text.
  ASSERT_FALSE(ReadNetDev(process, buffer, got, full));
  EXPECT_EQ(full, pidPath + "/net/dev");
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got[299].Name, "dummy299");
  // The last line has base 299000 and transmit drops are column 11, hence 299011. A file cut short
  // would lose this line first.
  EXPECT_EQ(got[299].TransmitDropped, 299000u + 11);
}

// One ProcessDir is used throughout while net/dev below it changes: missing, a FIFO, malformed,
// too large. The order matters, because each step builds on the directory left by the one before.
TEST(NetDevTest, ReaderFailures) {
  TempDir tmp;
  const std::string pidPath = tmp.path().string();
  ProcessDir process;
  // Filled in by hand instead of through OpenProcessDir: the temporary directory itself plays the
  // process's directory, so there is no level named after a process id.
  process.fd = utils::UniqueFd(::open(pidPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  process.path = pidPath;
  // With a bad descriptor the reads below would fail for a reason other than the one each step is
  // about.
  ASSERT_TRUE(process.fd.valid());
  std::string buffer, full;
  std::vector<NetDevice> got;
  // Not there: the process is gone, or never had the file.
  utils::Error err = ReadNetDev(process, buffer, got, full);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound)) << err.Message();
  // A FIFO in its place neither hangs the read nor passes.
  std::filesystem::create_directories(tmp.path() / "net");
  // Opening a FIFO to read normally blocks until a writer comes, and opening it to write blocks
  // until a reader does. That is why it is unlinked before writeFile puts a regular file at the
  // same path.
  ASSERT_EQ(::mkfifo((tmp.path() / "net" / "dev").c_str(), 0600), 0);
  err = ReadNetDev(process, buffer, got, full);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read " + pidPath + "/net/dev: not a regular file");
  ::unlink((tmp.path() / "net" / "dev").c_str());
  // A broken file names itself.
  writeFile(tmp.path() / "net" / "dev", "garbage\n");
  err = ReadNetDev(process, buffer, got, full);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), pidPath + "/net/dev: invalid net/dev header");
  // Bad content must stay distinct from a missing file, which callers can tell by kNotFound.
  EXPECT_FALSE(err.Is(utils::ErrorCode::kNotFound));
  // Read to its end, but no further than the bound.
  writeFile(tmp.path() / "net" / "dev", std::string(kHeader) + std::string(kMaxStatFileSize, ' '));
  // The spaces alone are kMaxStatFileSize bytes, so the header's length is what takes the file
  // past the bound.
  err = ReadNetDev(process, buffer, got, full);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read " + pidPath + "/net/dev: file too large (over 1 MiB)");
}

}  // namespace
}  // namespace corvid::lxc
