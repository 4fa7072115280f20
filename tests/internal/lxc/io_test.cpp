/*
 * Checks how the text of a cgroup's io.stat becomes numbers: summed over all devices by
 * parseIoStat, or kept apart per device by parseIoDevices. Tables of input and expected result
 * drive both, first with text from kernel fixtures, then with hand-written edge cases. The values
 * helper turns a record into a Fields that compares in one step. The last tests cover the token
 * rules for devices and key=value pairs, and the printed form of a record.
 */
#include "internal/lxc/io.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::allZero;
using testing_util::fixture;
using testing_util::garbage;
using testing_util::values;

using Fields = decltype(values(IoStat{}));

// The linux-6.1 numbers are sums over two devices: rbytes is 2478080 + 2478080 = 4956160, while
// dbytes 4096 comes from one device alone. ParseIoDevices below checks the same fixture device by
// device, so a changed fixture needs both tables updated.
TEST(ParseIoStat, KernelLayouts) {
  struct Case {
    std::string kernel;
    // Order is rbytes, wbytes, rios, wios, dbytes, dios. A shorter list leaves the rest at zero,
    // so {7} means rbytes=7 and nothing else.
    Fields want;
  } cases[] = {
      {"linux-5.10", {180224, 4096, 12, 1, 0, 0}},
      // Two devices (a partition and the device mapper volume on it).
      {"linux-6.1", {4956160, 2285568, 278, 180, 4096, 1}},
      // io.latency and io.cost keys after the six counters.
      {"linux-6.8", {1549312, 314773504, 214, 353, 0, 0}},
      // No block I/O yet: the kernel writes nothing.
      {"linux-6.18", {}},
  };
  for (const auto& c : cases) {
    // Starts from a filled record, so a field the parser neither sets nor clears shows up as a
    // mismatch. This matters most for the empty fixture, where no key is there to overwrite
    // anything.
    IoStat s = garbage<IoStat>();
    const utils::Error err = parseIoStat(fixture(c.kernel, "io.stat"), s);
    ASSERT_FALSE(err) << c.kernel << ": " << err.Message();
    EXPECT_EQ(values(s), c.want) << c.kernel;
  }
}

// A line break does not end a device: a line that starts with a pair continues the device above
// it. In "continued devices summed", rios is 3 + 30 + 300 = 333 and rbytes is 1 + 10 = 11.
TEST(ParseIoStat, SumsEachKeyOverAllLines) {
  struct Case {
    const char* name;
    std::string text;
    // The counters are doubles, so the largest 64-bit value, 18446744073709551615, rounds to
    // 18446744073709551616. Adding the second device's 1 is too small a step to change it, hence
    // the expected sum.
    Fields want;
  } cases[] = {
      {"one device", "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n", {1, 2, 3, 4, 5, 6}},
      {"two devices",
       "8:0 rbytes=1 wbytes=2 rios=3 wios=4 dbytes=5 dios=6\n"
       "8:16 rbytes=10 wbytes=20 rios=30 wios=40 dbytes=50 dios=60\n",
       {11, 22, 33, 44, 55, 66}},
      {"keys in another order",
       "8:0 dios=6 rios=3 rbytes=1 dbytes=5 wios=4 wbytes=2",
       {1, 2, 3, 4, 5, 6}},
      {"missing keys", "8:0 rbytes=7", {7}},
      {"other keys are checked but not converted",
       "8:0 rbytes=1 cost.vrate=100.00 use_delay=x =5 wbytes=2 cost.usage=",
       {1, 2}},
      {"blank lines between devices", "\n8:0 rbytes=1\n\n  \n8:1 rbytes=2\n\n", {3}},
      {"one device over several lines",
       "8:0 rbytes=1 wbytes=2\nrios=3 wios=4 dbytes=5 dios=6\n",
       {1, 2, 3, 4, 5, 6}},
      {"device alone, then its pairs", "8:0\nrbytes=1 wbytes=2\n\n rios=3\n", {1, 2, 3}},
      {"continued devices summed",
       "8:0 rbytes=1\nrios=3\n8:16 rbytes=10 rios=30\n  wios=40 rios=300\n",
       {11, 0, 333, 40}},
      {"tabs and CR", "8:0\trbytes=1\t wbytes=2\r\n", {1, 2}},
      {"empty", "", {}},
      {"white space only", " \n\t\n", {}},
      // A device the kernel had nothing to print for: a line of its own
      // since "blk-cgroup: always terminate io.stat lines", before it the
      // next device's name on the same line.
      {"device alone", "8:0", {}},
      {"device alone on the second line", "8:0 rbytes=1\n8:16 \n", {1}},
      {"device alone before the next device", "8:0\n8:16 rbytes=1", {1}},
      {"two devices on one line", "253:10 253:5 rbytes=1 wbytes=2\n8:0 rbytes=4\n", {5, 2}},
      {"a device after pairs on the same line", "8:0 rbytes=1 8:16 rbytes=2 wios=3", {3, 0, 0, 3}},
      {"(unknown) device", "(unknown) rbytes=1 rios=2\n8:0 rbytes=10\n", {11, 0, 2}},
      {"(unknown) after pairs", "8:0 rbytes=1 (unknown) rbytes=2", {3}},
      {"largest counters summed",
       "8:0 rbytes=18446744073709551615\n8:1 rbytes=1",
       {18446744073709551616.0}},
  };
  for (const auto& c : cases) {
    IoStat s = garbage<IoStat>();
    const utils::Error err = parseIoStat(c.text, s);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(values(s), c.want) << c.name;
  }
}

// Keys outside the six counters must still have the form key=value: "cost.vrate" alone fails here,
// while "use_delay=x" passes above because its value is never converted.
TEST(ParseIoStat, FailuresGiveTheAllZeroRecord) {
  struct Case {
    const char* name;
    std::string text;
    // The whole message is compared. A token of the wrong shape gives a fixed text, a value that
    // is no number gives a text that quotes it.
    std::string err;
  } cases[] = {
      {"pairs without a device", "rbytes=1 wbytes=2\n8:0 rios=3", "invalid io.stat line format"},
      // Only MAJ:MIN and (unknown) start a device within a line.
      {"a word within a line", "8:0 rbytes=1 sda rbytes=2", "invalid io.stat field"},
      {"half a device number", "8:0 rbytes=1 8: rbytes=2", "invalid io.stat field"},
      {"signed device number", "8:0 rbytes=1 -8:1 rbytes=2", "invalid io.stat field"},
      {"bad continued pair", "8:0 rbytes=1\nwbytes=2 rios", "invalid io.stat field"},
      {"bad continued value", "8:0 rbytes=1\nrios=x", R"(parse float "x": invalid syntax)"},
      {"two equals signs", "8:0 rbytes=1=2", "invalid io.stat field"},
      {"no equals sign", "8:0 rbytes=1 wbytes 2", "invalid io.stat field"},
      {"bad pair of an unknown key", "8:0 rbytes=1 cost.vrate", "invalid io.stat field"},
      {"empty value", "8:0 rbytes=", R"(parse float "": invalid syntax)"},
      {"word value", "8:0 rbytes=1 wios=max", R"(parse float "max": invalid syntax)"},
      {"range", "8:0 dios=1e400", R"(parse float "1e400": value out of range)"},
      {"bad second device", "8:0 rbytes=1\n8:16 rbytes=x", R"(parse float "x": invalid syntax)"},
  };
  for (const auto& c : cases) {
    IoStat s = garbage<IoStat>();
    const utils::Error err = parseIoStat(c.text, s);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.err) << c.name;
    // Counters read before the bad token must not survive: in "bad second device", rbytes=1 of 8:0
    // is already parsed when 8:16 fails, and the result is still zero.
    EXPECT_TRUE(allZero(s)) << c.name;
  }
}

// Each device apart, in file order, with its own counters.
TEST(ParseIoDevices, DevicesInFileOrder) {
  struct Dev {
    std::string device;
    Fields want;
  };
  struct Case {
    const char* name;
    std::string text;
    // A device without pairs keeps an entry of its own with zero counters, as 253:10 does in
    // "quirk line". In the sums of parseIoStat such a device leaves no trace.
    std::vector<Dev> want;
  } cases[] = {
      {"kernel's two devices",
       fixture("linux-6.1", "io.stat"),
       {{"259:0", {2478080, 1142784, 139, 90, 0, 0}},
        {"253:0", {2478080, 1142784, 139, 90, 4096, 1}}}},
      {"quirk line", "253:10 253:5 rbytes=7 wios=2\n", {{"253:10", {}}, {"253:5", {7, 0, 0, 2}}}},
      {"(unknown) and a device",
       "(unknown) rbytes=1\n8:0 rbytes=2 dios=3\n",
       {{"(unknown)", {1}}, {"8:0", {2, 0, 0, 0, 0, 3}}}},
      {"continued line belongs to the device above",
       "8:0 rbytes=1\nwbytes=2 8:16 rios=3\n",
       {{"8:0", {1, 2}}, {"8:16", {0, 0, 3}}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<IoDevice> got;
    const utils::Error err = parseIoDevices(c.text, got);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    // Stops the test on a wrong count, since the loop below indexes both lists by the size of got.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].device, c.want[i].device) << c.name << " " << i;
      EXPECT_EQ(values(got[i].stat), c.want[i].want) << c.name << " " << i;
    }
  }
  // Two entries stand in for an earlier result. The failure has to drop them as well as 8:0, whose
  // rbytes=1 came before the bad token.
  std::vector<IoDevice> got(2);
  EXPECT_EQ(parseIoDevices("8:0 rbytes=1 wbytes", got).Message(), "invalid io.stat field");
  EXPECT_TRUE(got.empty());
}

TEST(IsIoDevice, NumbersOrUnknown) {
  for (std::string_view yes : {"8:0", "259:12", "0:0", "(unknown)"})
    EXPECT_TRUE(isIoDevice(yes)) << yes;
  // Both sides of the one colon need at least one digit and nothing else, and (unknown) must match
  // as a whole. A near miss inside a line, such as "8:", is then taken for a pair and fails as an
  // invalid field.
  for (std::string_view no :
       {"", ":", "8:", ":0", "8:0:1", "a:1", "8:1a", "(unknown", "sda", "8=0"}) {
    EXPECT_FALSE(isIoDevice(no)) << no;
  }
}

// Only the number of equals signs counts, so "=" splits into an empty key and an empty value
// without an error. An empty value is refused later, by the number conversion, and only for a key
// that is converted: see "rbytes=" and "=5" above.
TEST(ParseIoFields, ExactlyOneEqualsSign) {
  std::string_view key, value;
  ASSERT_FALSE(parseIoFields("rbytes=42", key, value));
  EXPECT_EQ(key, "rbytes");
  EXPECT_EQ(value, "42");
  ASSERT_FALSE(parseIoFields("=", key, value));
  EXPECT_EQ(key, "");
  EXPECT_EQ(value, "");
  for (std::string_view token : {"rbytes", "a=b=c", "==", ""}) {
    EXPECT_EQ(parseIoFields(token, key, value).Message(), "invalid io.stat field") << token;
  }
}

TEST(IoStatFormat, ValuesInFieldOrderBetweenBraces) {
  // Large values switch to exponent form: 1234567 prints as 1.234567e+06, while 0.5 and small
  // whole numbers stay plain. Whatever compares this text has to expect both.
  EXPECT_EQ(fmt::format("{}", IoStat{1234567, 2, 3, 4, 0.5, 6}), "{1.234567e+06 2 3 4 0.5 6}");
}

}  // namespace
}  // namespace corvid::lxc
