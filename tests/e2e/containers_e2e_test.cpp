// Container metrics as a scraper sees them: the real binary reads a fixture
// cgroup tree bound over /sys/fs/cgroup and lists containers with a fake
// lxc-ls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The key is the sample's full text with its labels. A missing one is recorded as a failure and
// given as -1, so the remaining checks of the test still run.
double Value(const std::map<std::string, std::string>& samples, const std::string& key) {
  auto it = samples.find(key);
  if (it == samples.end()) {
    ADD_FAILURE() << "no sample " << key;
    return -1;
  }
  return std::stod(it->second);
}

size_t CountFamily(const std::map<std::string, std::string>& samples, const std::string& family) {
  size_t n = 0;
  for (const auto& [key, value] : samples) {
    // A labelled sample must have "{" right after the family name, which keeps out longer names
    // with the same beginning. The plain comparison is for samples without labels, such as
    // exporter_status.
    if (key.rfind(family + "{", 0) == 0 || key == family) ++n;
  }
  return n;
}

// Three containers that differ in their I/O: web has an ordinary io.stat, db has none, and cache
// has two devices. Tests may replace the listing, but must do so before the scrape that should see
// it.
class ContainersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.AddContainer("web", RealisticFiles(0));
    auto db = RealisticFiles(1);
    db.erase("io.stat");
    host_.AddContainer("db", db);
    auto cache = RealisticFiles(2);
    // The second device has ten times the numbers of the first, so a sum can be told from either
    // line alone: 100 + 1000 = 1100 bytes read. The extra key cost.usage must not add a sample.
    cache["io.stat"] =
        "8:0 rbytes=100 wbytes=200 rios=3 wios=4 dbytes=5 dios=6\n"
        "253:1 rbytes=1000 wbytes=2000 rios=30 wios=40 dbytes=50 dios=60 cost.usage=7\n";
    host_.AddContainer("cache", cache);
    // Names are separated by a newline and by a tab, and both must split them.
    host_.SetListing("web\ndb\tcache\n");
  }
  Host host_;
};

TEST_F(ContainersE2E, ServesEveryFamilyWithTheKernelsNumbers) {
  Exporter ex({.host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto samples = ParseSamples(res->body);

  // 70 samples per container, less the six I/O samples of db, plus status.
  EXPECT_EQ(samples.size(), 3u * 70 - 6 + 1);
  // Per container there are 9 CPU, 53 memory, 6 I/O and 2 cgroup samples, 70 together. Three
  // containers give 27, 159 and 6, but I/O only 12, since db has none.
  EXPECT_EQ(CountFamily(samples, "lxc_cpu_usage"), 27u);
  EXPECT_EQ(CountFamily(samples, "lxc_mem_usage"), 159u);
  EXPECT_EQ(CountFamily(samples, "lxc_io_usage"), 12u);
  EXPECT_EQ(CountFamily(samples, "lxc_cgroup_info"), 6u);
  EXPECT_EQ(Value(samples, "exporter_status"), 1);

  EXPECT_EQ(Value(samples, "lxc_cpu_usage{name=\"web\",type=\"usage\"}"), 1234567);
  // The fixture's seed adds 1000 to a value: web has 9000 here and db, with seed 1, has 10000.
  EXPECT_EQ(Value(samples, "lxc_cpu_usage{name=\"db\",type=\"throttled\"}"), 10000);
  EXPECT_EQ(Value(samples, "lxc_cpu_usage{name=\"web\",type=\"force_idle\"}"), 0);
  EXPECT_EQ(Value(samples, "lxc_mem_usage{name=\"web\",type=\"anon\"}"), 4096);
  // Each memory key has its own value in the fixture, so reading a neighbouring line would show.
  EXPECT_EQ(Value(samples, "lxc_mem_usage{name=\"web\",type=\"thp_collapse_alloc\"}"), 4096 * 53);
  EXPECT_EQ(Value(samples, "lxc_mem_usage{name=\"db\",type=\"slab\"}"), 4096 * 27 + 1000);
  // The cgroup statistics are read by key, not by line.
  EXPECT_EQ(Value(samples, "lxc_cgroup_info{name=\"web\",type=\"nr_descendants\"}"), 3);
  EXPECT_EQ(Value(samples, "lxc_cgroup_info{name=\"web\",type=\"nr_dying_descendants\"}"), 1);
  // io.stat is summed over devices.
  EXPECT_EQ(Value(samples, "lxc_io_usage{name=\"cache\",type=\"read_bytes\"}"), 1100);
  EXPECT_EQ(Value(samples, "lxc_io_usage{name=\"cache\",type=\"dios\"}"), 66);
  EXPECT_EQ(Value(samples, "lxc_io_usage{name=\"web\",type=\"write_bytes\"}"), 2097152);
  // A missing io.stat leaves the samples out; zeros would look like a container that does no I/O.
  EXPECT_EQ(samples.count("lxc_io_usage{name=\"db\",type=\"read_bytes\"}"), 0u);

  // Families by name, samples by label values: cache, db, web.
  const std::string& body = res->body;
  // Compares the status sample itself with the next HELP line, so the whole first family must come
  // before the second.
  EXPECT_LT(body.find("exporter_status 1"), body.find("# HELP lxc_cgroup_info"));
  EXPECT_LT(body.find("# HELP lxc_cgroup_info"), body.find("# HELP lxc_cpu_usage"));
  EXPECT_LT(body.find("# HELP lxc_cpu_usage"), body.find("# HELP lxc_io_usage"));
  EXPECT_LT(body.find("# HELP lxc_io_usage"), body.find("# HELP lxc_mem_usage"));
  EXPECT_LT(body.find("lxc_cpu_usage{name=\"cache\""), body.find("lxc_cpu_usage{name=\"db\""));
  EXPECT_LT(body.find("lxc_cpu_usage{name=\"db\""), body.find("lxc_cpu_usage{name=\"web\""));
  EXPECT_THAT(body, HasSubstr("# HELP lxc_mem_usage lxc mem usage\n# TYPE lxc_mem_usage gauge\n"));

  // The memory collector is the last of the four, so its line means that the CPU and I/O lines
  // checked below are already in the log.
  ASSERT_TRUE(ex.WaitForLog("Get container cache memory stat:"));
  const std::string log = ex.Log();
  const auto warnings = LinesWith(log, "[WARNING]");
  // The missing file of db is the one thing to warn about; the extra key and the second device of
  // cache are normal.
  ASSERT_EQ(warnings.size(), 1u) << log;
  EXPECT_THAT(warnings[0], HasSubstr("Get container db io stat failed: stat "
                                     "/sys/fs/cgroup/db/io.stat: no such file or directory"));
  // Logged once by each of four collectors, in the order of the listing, although the samples are
  // sorted by name.
  EXPECT_EQ(LinesWith(log, "Get container name all: [web db cache]").size(), 4u);
  // The nine CPU values in one line. The usage of 1234567 is written with an exponent, the smaller
  // 800000 is not.
  EXPECT_EQ(LinesWith(log,
                      "Get container web cpu stat: {1.234567e+06 800000 434567 0 50 3 "
                      "9000 0 0}")
                .size(),
            1u)
      << log;
}

TEST_F(ContainersE2E, NoRunningContainerLeavesOnlyTheStatus) {
  // An empty listing that succeeds, and one that names web but exits with 1. The output of a
  // failed listing is not used, although web does have a cgroup.
  for (const auto& [listing, status] : {std::pair{std::string(""), 0}, {"web\n", 1}}) {
    host_.SetListing(listing, status);
    Exporter ex({.host = &host_});
    ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
    auto res = Request(ex.Port(), "GET", "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Comparing the whole body also rules out HELP and TYPE lines of families without samples.
    EXPECT_EQ(res->body,
              "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\n"
              "exporter_status 1\n");
    ASSERT_TRUE(ex.WaitForLog("Server is running"));
    const std::string log = ex.Log();
    const auto none = LinesWith(log, "No container found");
    ASSERT_EQ(none.size(), 4u) << log;
    // Each line names its own collector's source, in registration order.
    const char* files[] = {"lxc_cgroup.cpp:", "lxc_cpu.cpp:", "lxc_io.cpp:", "lxc_memory.cpp:"};
    for (size_t i = 0; i < none.size(); ++i) EXPECT_THAT(none[i], HasSubstr(files[i])) << log;
    EXPECT_THAT(log, Not(HasSubstr("Get container name all")));
  }
}

TEST(ContainerLayoutsE2E, FindsContainersWhereEachLxcVersionPutsThem) {
  // usage_usec tells which directory was read: seed s gives 1234567 + 1000 s.
  Host host;
  host.AddContainer("plain", RealisticFiles(0));
  host.AddCgroup("lxc.payload.payload", RealisticFiles(1));
  // A decoy: if the monitor's directory were read for the container, its usage would be 1234567 +
  // 9000 and not 1234567 + 1000.
  host.AddCgroup("lxc.monitor.payload", RealisticFiles(9));
  host.AddCgroup("lxc/grouped", RealisticFiles(2));
  // In every place at once: the directory named after the container wins.
  host.AddContainer("twice", RealisticFiles(3));
  host.AddCgroup("lxc.payload.twice", RealisticFiles(4));
  host.AddCgroup("lxc/twice", RealisticFiles(5));
  // Blanks after a name must be stripped, or no directory would match. The last name has no
  // directory in any of the places.
  host.SetListing("plain  \npayload  \ngrouped  \ntwice  \nnowhere  \n");

  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto samples = ParseSamples(res->body);
  // Four containers were found, giving 281 samples with the status; nowhere adds none and does not
  // fail the scrape.
  EXPECT_EQ(samples.size(), 4u * 70 + 1);
  for (const auto& [name, seed] :
       {std::pair{"plain", 0}, {"payload", 1}, {"grouped", 2}, {"twice", 3}}) {
    const std::string label = std::string("{name=\"") + name + "\",type=";
    // For twice, seed 3 must give 1237567; 1238567 or 1239567 would mean that one of its other two
    // directories was read.
    EXPECT_EQ(Value(samples, "lxc_cpu_usage" + label + "\"usage\"}"), 1234567 + 1000 * seed);
    EXPECT_EQ(Value(samples, "lxc_mem_usage" + label + "\"anon\"}"), 4096 + 1000 * seed);
    EXPECT_EQ(Value(samples, "lxc_io_usage" + label + "\"read_bytes\"}"), 1048576 + 1000 * seed);
    EXPECT_EQ(Value(samples, "lxc_cgroup_info" + label + "\"nr_descendants\"}"), 3 + 1000 * seed);
  }
  EXPECT_EQ(CountFamily(samples, "lxc_cpu_usage"), 4u * 9);

  ASSERT_TRUE(ex.WaitForLog("Get container nowhere memory stat failed"));
  const std::string log = ex.Log();
  // One line per collector, and all of them warnings: the lookup fails before a statistic is read.
  EXPECT_EQ(LinesWith(log, "Get container nowhere").size(), 4u) << log;
  EXPECT_EQ(LinesWith(log, "[WARNING]").size(), 4u) << log;
  EXPECT_THAT(log, HasSubstr("Get container nowhere cpu stat failed: container not found"));
}

TEST_F(ContainersE2E, OddListingsNeitherFailTheScrapeNorEscapeTheCgroupRoot) {
  // A name twice, a path, and a name that climbs out of the root.
  host_.SetListing("web web ../web a/b ..\n");
  Exporter ex({.host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const auto samples = ParseSamples(res->body);
  // Only web gives samples, once despite being listed twice: 70 and the status. A repeated name
  // would otherwise produce the same series twice.
  EXPECT_EQ(samples.size(), 71u);
  ASSERT_TRUE(ex.WaitForLog("Get container web memory stat:"));
  const std::string log = ex.Log();
  // A refused name appears in quotes, once for each of the four collectors.
  EXPECT_EQ(LinesWith(log, "\"../web\"").size(), 4u) << log;
  EXPECT_EQ(LinesWith(log, "\"a/b\"").size(), 4u) << log;
  EXPECT_EQ(LinesWith(log, "Get container web cpu stat:").size(), 1u) << log;
}

// The last name's literal is split in two because a hex escape takes in all hex digits that follow
// it: joined, \x9b and the 2 would be read as one number.
TEST_F(ContainersE2E, NamesWithControlCharactersAreSkippedAndNeverLoggedRaw) {
  // An ANSI colour sequence, a DEL and the one-byte CSI (U+009B) in names.
  host_.SetListing(
      "web \x1b[31mred\x1b[0m db\x7f \xc2\x9b"
      "2J\n");
  Exporter ex({.host = &host_});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(ParseSamples(res->body).size(), 71u);
  ASSERT_TRUE(ex.WaitForLog("Get container web memory stat:"));
  const std::string log = ex.Log();
  for (const char* quoted : {"\"\\x1b[31mred\\x1b[0m\"", "\"db\\x7f\"", "\"\\u009b2J\""}) {
    EXPECT_EQ(LinesWith(log, std::string("Skipping container ") + quoted).size(), 4u) << quoted;
  }
  // The line that lists the names quotes the odd ones too and leaves web bare.
  EXPECT_EQ(LinesWith(log,
                      "Get container name all: [web \"\\x1b[31mred\\x1b[0m\" \"db\\x7f\" "
                      "\"\\u009b2J\"]")
                .size(),
            4u)
      << log;
  for (char c : log) {
    // char may be signed, and bytes from 0x80 up would then be negative and fail the comparison
    // with 0x20.
    const auto b = static_cast<unsigned char>(c);
    ASSERT_TRUE(b >= 0x20 || c == '\n') << "raw control byte " << int(b) << " in\n" << log;
    // DEL lies above 0x20, so the check before it does not catch it.
    ASSERT_NE(b, 0x7f) << log;
  }
  // In UTF-8 this control character is two bytes that both pass the loop above, so it needs its
  // own search.
  EXPECT_EQ(log.find("\xc2\x9b"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvid::e2e
