/*
 * Checks how YAML text is decoded over a configuration record that already holds values, and how
 * the file named on the command line is opened, read and decoded into one. Many of the decoding
 * tests are tables whose rows hold a YAML text and the values or the full error text expected, so
 * the wording and line numbers of errors are pinned too. DecodeConfig takes the text itself, while
 * DecodeCollectors, DecodeWeb, DecodeLxcPaths and DecodeListing take a root node that
 * config::LoadDocument has to fill first. The UnpackTest fixture works through process-wide state,
 * the command line options and the logger: a test sets the config option before it calls Unpack,
 * and the logger is reset afterwards.
 */
#include "internal/exporter/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"
#include "tests/pkg/logger/capture_writer.h"

namespace corvid::exporter {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Returns a copy, so a test can decode over it and still compare with an unchanged kDefaultConfig.
Config Defaults() { return kDefaultConfig; }

// Compares field by field, so that a failure names the field. WebConfigFile, Collectors and
// Listing are not compared, and the WebConfigFile test relies on that when it calls this with a
// path set. A field added to Config is covered once it has a line here.
void ExpectSame(const Config& got, const Config& want) {
  EXPECT_EQ(got.Logging.Level, want.Logging.Level);
  EXPECT_EQ(got.Logging.LogPath, want.Logging.LogPath);
  EXPECT_EQ(got.Logging.MaxSize, want.Logging.MaxSize);
  EXPECT_EQ(got.Logging.MaxAge, want.Logging.MaxAge);
  EXPECT_EQ(got.Address, want.Address);
  EXPECT_EQ(got.Port, want.Port);
  EXPECT_EQ(got.MetricsPath, want.MetricsPath);
  EXPECT_EQ(got.Web.ReadHeaderTimeout, want.Web.ReadHeaderTimeout);
  EXPECT_EQ(got.Web.IdleTimeout, want.Web.IdleTimeout);
  EXPECT_EQ(got.Web.WriteTimeout, want.Web.WriteTimeout);
  EXPECT_EQ(got.Web.RequestTimeout, want.Web.RequestTimeout);
  EXPECT_EQ(got.Web.AnswerTimeout, want.Web.AnswerTimeout);
  EXPECT_EQ(got.Web.AddressSharePercent, want.Web.AddressSharePercent);
}

// The values are written out because many other tests compare with Defaults(), which would follow
// a changed default without failing.
TEST(Defaults, AreTheBuiltInValues) {
  const Config c = kDefaultConfig;
  EXPECT_EQ(c.Logging.Level, "debug");
  EXPECT_EQ(c.Logging.LogPath, "/var/log/corvid.log");
  EXPECT_EQ(c.Logging.MaxSize, "10MB");
  EXPECT_EQ(c.Logging.MaxAge, hours(168));
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.Port, 9064);
  EXPECT_EQ(c.MetricsPath, "/metrics");
  EXPECT_EQ(c.Web.ReadHeaderTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c.Web.IdleTimeout, std::chrono::seconds(120));
  EXPECT_EQ(c.Web.WriteTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.Web.RequestTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.Web.AnswerTimeout, std::chrono::seconds(120));
  EXPECT_EQ(c.Web.AddressSharePercent, 50);
}

// One expression over eight flags: a group that is on by default fails the test, but the failure
// does not tell which one. A new optional group has to be added to it by hand.
TEST(Defaults, EveryOptionalGroupIsOff) {
  const CollectorsConfig c = kDefaultConfig.Collectors;
  EXPECT_FALSE(c.Limits || c.Events || c.Pressure || c.Self || c.IoDevices || c.State ||
               c.Network || c.Filesystem);
}

// The groups of a container's processes, each by its own key, as "state
// network filesystem" flags.
TEST(DecodeCollectors, ProcessGroupsSwitchOnByTheirOwnKey) {
  // The first three rows switch on one group each, which catches a key wired to the wrong field.
  // The last turns on two groups that are not shown in the flags and so expects "000".
  const std::pair<std::string, std::string> cases[] = {
      {"collectors: {state: true}\n", "100"},
      {"collectors: {network: true}\n", "010"},
      {"collectors: {filesystem: true}\n", "001"},
      {"collectors: {state: true, network: true, filesystem: true, limits: true}\n", "111"},
      {"collectors: {limits: true, self: true}\n", "000"},
  };
  for (const auto& [yaml, want] : cases) {
    YAML::Node root;
    bool found = false;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE asks for success here and
    // in the tests below.
    ASSERT_FALSE(config::LoadDocument(yaml, root, found));
    CollectorsConfig got;
    ASSERT_FALSE(DecodeCollectors(root, got)) << yaml;
    std::string flags;
    for (bool on : {got.State, got.Network, got.Filesystem}) flags += on ? '1' : '0';
    EXPECT_EQ(flags, want) << yaml;
  }
}

// The collectors section of `yaml` over `start`, as "limits events pressure
// self io_devices" flags ("10100").
std::string decodeCollectors(const std::string& yaml, CollectorsConfig start, utils::Error& err) {
  YAML::Node root;
  bool found = false;
  err = config::LoadDocument(yaml, root, found);
  // With no document to decode, `start` stays as it came and the flags show it unchanged.
  if (!err && found) err = DecodeCollectors(root, start);
  std::string flags;
  for (bool on : {start.Limits, start.Events, start.Pressure, start.Self, start.IoDevices})
    flags += on ? '1' : '0';
  return flags;
}

TEST(DecodeCollectors, GroupsSwitchOnByTheirOwnKey) {
  // Sets the first four members; IoDevices keeps its default of false. Decoding that changes
  // nothing therefore gives "11110" and not "11111".
  const CollectorsConfig allOn{true, true, true, true};
  // A row decodes `yaml` over `start`. Of two equal keys the later one counts, so events set to
  // true and then false gives "00000", and the unquoted word yes is read as true.
  struct Case {
    std::string yaml;
    CollectorsConfig start;
    std::string want;
  } cases[] = {
      {"collectors:\n  limits: true\n  events: true\n  pressure: true\n", {}, "11100"},
      {"collectors:\n  pressure: yes\n", {}, "00100"},
      {"collectors: {self: true, limits: false}\n", allOn, "01110"},
      {"collectors:\n  events: true\n  events: false\n", {}, "00000"},
      {"collectors:\n  io_devices: true\n", {}, "00001"},
      {"collectors: {io_devices: false, limits: true}\n", {true, true, true, true, true}, "11110"},
      // Absent keys keep their values; null empties, as for every key.
      {"port: 1\n", allOn, "11110"},
      {"collectors:\n", allOn, "00000"},
      {"collectors:\n  limits:\n", allOn, "01110"},
      {"collectors: {}\n", allOn, "11110"},
      // Other sections may hold anything: DecodeNode speaks for them.
      {"port: abc\nextra: {limits: 1}\ncollectors: {limits: true}\n", {}, "10000"},
      {"- collectors\n", {}, "00000"},
      {"", {}, "00000"},
  };
  for (const auto& c : cases) {
    utils::Error err;
    EXPECT_EQ(decodeCollectors(c.yaml, c.start, err), c.want) << c.yaml;
    EXPECT_FALSE(err) << c.yaml << ": " << err.Message();
  }
}

// A value has to be a YAML boolean: the number 1 and the quoted "true" are both refused, the
// second because quoting makes it a string. Keys are matched with their case, so "Limits" is
// unknown.
TEST(DecodeCollectors, UnknownKeysAndValuesThatAreNoBooleanAreErrors) {
  struct Case {
    std::string yaml;
    std::string errors;
  } cases[] = {
      {"collectors:\n  limit: true\n", "line 2: unknown key \"limit\" in collectors"},
      {"collectors:\n  Limits: true\n", "line 2: unknown key \"Limits\" in collectors"},
      {"collectors:\n  limits: 1\n", "line 2: cannot unmarshal !!int `1` into bool"},
      {"collectors:\n  events: \"true\"\n", "line 2: cannot unmarshal !!str `true` into bool"},
      {"collectors:\n  pressure: [true]\n", "line 2: cannot unmarshal !!seq into bool"},
      {"collectors: true\n",
       "line 1: cannot unmarshal !!bool `true` into exporter.CollectorsConfig"},
      {"collectors: [limits]\n", "line 1: cannot unmarshal !!seq into exporter.CollectorsConfig"},
      // Every error of the section, in document order.
      {"collectors:\n  limits: on please\n  memory: true\n  events: true\n",
       "line 2: cannot unmarshal !!str `on please` into bool\n"
       "  line 3: unknown key \"memory\" in collectors"},
  };
  for (const auto& c : cases) {
    utils::Error err;
    decodeCollectors(c.yaml, {}, err);
    // The common prefix ends with the two spaces that indent the first error. Further errors carry
    // their own line break and indent in the table, as the row with "memory" does.
    EXPECT_EQ(err.Message(), "yaml: unmarshal errors:\n  " + c.errors) << c.yaml;
  }
}

// The unknown key would be an error in DecodeCollectors, yet here the call succeeds and Limits
// stays false. Code that needs both has to run both decoders on the document.
TEST(DecodeConfig, LeavesTheCollectorsSectionToDecodeCollectors) {
  Config c = Defaults();
  ASSERT_FALSE(DecodeConfig("collectors: {limits: true, nonsense: 1}\nport: 1\n", c));
  EXPECT_EQ(c.Port, 1);
  EXPECT_FALSE(c.Collectors.Limits);
}

// A list replaces the paths held before and is not added to them: one path decoded over `two`
// leaves that one path. A root that is a list has no lxc_paths key and counts as absent.
TEST(DecodeLxcPaths, AListOfAbsoluteDirectories) {
  const std::vector<std::string> two = {"/var/lib/lxc", "/var/lib/incus/containers"};
  struct Case {
    std::string yaml;
    std::vector<std::string> start, want;
  } cases[] = {
      {"lxc_paths:\n  - /var/lib/lxc\n  - /var/lib/incus/containers\n", {}, two},
      {"lxc_paths: [/home/u/.local/share/lxc]\n", two, {"/home/u/.local/share/lxc"}},
      // Absent keeps LXC's default lxcpath; null and [] go back to it.
      {"port: 1\n", two, two},
      {"lxc_paths:\n", two, {}},
      {"lxc_paths: []\n", two, {}},
      {"- lxc_paths\n", two, two},
  };
  for (const auto& c : cases) {
    YAML::Node root;
    bool found = false;
    ASSERT_FALSE(config::LoadDocument(c.yaml, root, found)) << c.yaml;
    std::vector<std::string> paths = c.start;
    const utils::Error err = DecodeLxcPaths(root, paths);
    EXPECT_FALSE(err) << c.yaml << ": " << err.Message();
    EXPECT_EQ(paths, c.want) << c.yaml;
  }
}

// One bad entry rejects the whole list. The last row holds a usable "/ok", but the number and the
// nested list before it are both reported and the old paths stay.
TEST(DecodeLxcPaths, WhatIsNoListOfAbsolutePathsIsAnErrorAndChangesNothing) {
  struct Case {
    std::string yaml;
    std::string errors;
  } cases[] = {
      {"lxc_paths: /var/lib/lxc\n", "line 1: cannot unmarshal !!str `/var/li...` into []string"},
      {"lxc_paths: {a: /x}\n", "line 1: cannot unmarshal !!map into []string"},
      {"lxc_paths:\n  - lxc\n", "line 2: \"lxc\" is not an absolute path"},
      {"lxc_paths:\n  - \"\"\n", "line 2: \"\" is not an absolute path"},
      {"lxc_paths: [1, [/x], /ok]\n",
       "line 1: cannot unmarshal !!int `1` into string\n"
       "  line 1: cannot unmarshal !!seq into string"},
  };
  for (const auto& c : cases) {
    YAML::Node root;
    bool found = false;
    ASSERT_FALSE(config::LoadDocument(c.yaml, root, found)) << c.yaml;
    // A start value that no row mentions, so a partly applied list would show.
    std::vector<std::string> paths = {"/kept"};
    EXPECT_EQ(DecodeLxcPaths(root, paths).Message(), "yaml: unmarshal errors:\n  " + c.errors)
        << c.yaml;
    EXPECT_EQ(paths, std::vector<std::string>{"/kept"}) << c.yaml;
  }
}

// The value must match one of the two names exactly, case included. Rows that expect a change
// start from the other name, and rows that expect none start from a name the decoder would not
// give by accident: "listing: library" starts from "lxc-ls".
TEST(DecodeListing, LxcLsByDefaultLibraryOnAskAnythingElseAnError) {
  struct Case {
    std::string yaml;
    std::string start, want;
    std::string errors;  // "" when the decoding succeeds
  } cases[] = {
      {"port: 1\n", "library", "library", ""},
      {"listing: library\n", "lxc-ls", "library", ""},
      {"listing: lxc-ls\n", "library", "lxc-ls", ""},
      // Null goes back to the default.
      {"listing:\n", "library", "lxc-ls", ""},
      {"- listing\n", "library", "library", ""},
      {"listing: Library\n", "lxc-ls", "lxc-ls",
       "line 1: \"Library\" is not one of: lxc-ls, library"},
      {"listing: [library]\n", "lxc-ls", "lxc-ls", "line 1: cannot unmarshal !!seq into string"},
      {"listing: 1\n", "lxc-ls", "lxc-ls", "line 1: cannot unmarshal !!int `1` into string"},
  };
  for (const auto& c : cases) {
    YAML::Node root;
    bool found = false;
    ASSERT_FALSE(config::LoadDocument(c.yaml, root, found)) << c.yaml;
    std::string listing = c.start;
    const utils::Error err = DecodeListing(root, listing);
    // An Error without a failure has an empty message, so one comparison covers the rows that
    // succeed and those that fail.
    EXPECT_EQ(err.Message(), c.errors.empty() ? "" : "yaml: unmarshal errors:\n  " + c.errors)
        << c.yaml;
    EXPECT_EQ(listing, c.want) << c.yaml;
  }
  // Looks at a value-initialized Config and not at kDefaultConfig, so the member's own default is
  // what counts.
  EXPECT_EQ(Config{}.Listing, "lxc-ls");
}

TEST(DecodeConfig, WebSection) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The three durations are what the record holds after decoding, with 30, 120 and 60 seconds as
  // the defaults. A bare number counts nanoseconds, so 1000000 is one millisecond. A null section
  // sets all three to zero, while a section of the wrong kind leaves them alone.
  struct Case {
    const char* yaml;
    nanoseconds readHeader, idle, write;
    const char* error;  // "" when the decoding succeeds
  } cases[] = {
      {"web:\n  read_header_timeout: 2s\n", seconds(2), seconds(120), seconds(60), ""},
      {"web:\n  idle_timeout: 1m30s\n  write_timeout: 250ms\n", seconds(30), seconds(90),
       milliseconds(250), ""},
      // A key the section does not know is an error, since a misspelt
      // config_file would serve without TLS; the known keys still apply.
      {"web:\n  write_timeout: 1000000\n  unknown: 3\n", seconds(30), seconds(120), milliseconds(1),
       "yaml: unmarshal errors:\n  line 3: unknown key \"unknown\" in web"},
      {"web:\n  idle_timeout: 0\n", seconds(30), nanoseconds(0), seconds(60), ""},
      {"web:\n", nanoseconds(0), nanoseconds(0), nanoseconds(0), ""},
      {"web:\n  read_header_timeout: soon\n  idle_timeout: 5s\n", seconds(30), seconds(5),
       seconds(60),
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `soon` into duration"},
      {"web: 5s\n", seconds(30), seconds(120), seconds(60),
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `5s` into exporter.WebConfig"},
  };
  for (const auto& c : cases) {
    Config got = Defaults();
    const utils::Error err = DecodeConfig(c.yaml, got);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.yaml;
    EXPECT_EQ(got.Web.ReadHeaderTimeout, c.readHeader) << c.yaml;
    EXPECT_EQ(got.Web.IdleTimeout, c.idle) << c.yaml;
    EXPECT_EQ(got.Web.WriteTimeout, c.write) << c.yaml;
    EXPECT_EQ(got.Port, 9064) << c.yaml;
  }
}

// The web section names the web configuration file, and so whether TLS and
// the password are on: every error in it is reported, for the start to stop.
TEST(DecodeWeb, ReportsEveryErrorOfTheSection) {
  struct Case {
    const char* yaml;
    const char* errors;  // after "yaml: unmarshal errors:\n  "
  } cases[] = {
      {"web: [a]\n", "line 1: cannot unmarshal !!seq into exporter.WebConfig"},
      {"web: on\n", "line 1: cannot unmarshal !!bool `on` into exporter.WebConfig"},
      {"web: /etc/web.yml\n",
       "line 1: cannot unmarshal !!str `/etc/we...` into exporter.WebConfig"},
      {"web:\n  config_file: [/a, /b]\n", "line 2: cannot unmarshal !!seq into string"},
      {"web:\n  config_file: {path: /a}\n", "line 2: cannot unmarshal !!map into string"},
      {"web:\n  read_header_timeout: soon\n",
       "line 2: cannot unmarshal !!str `soon` into duration"},
      {"web:\n  idle_timeout: true\n", "line 2: cannot unmarshal !!bool `true` into duration"},
      {"web:\n  write_timeout: [1s]\n", "line 2: cannot unmarshal !!seq into duration"},
      {"web:\n  confg_file: /etc/web.yml\n", "line 2: unknown key \"confg_file\" in web"},
      // Keys that are no text: a null key is the empty text, a list or a
      // mapping is named by its kind.
      {"web:\n  ~: 1\n", "line 2: unknown key \"\" in web"},
      {"web:\n  [a]: 1\n", "line 2: unknown key !!seq in web"},
      {"web:\n  {a: 1}: 1\n", "line 2: unknown key !!map in web"},
      {"port: 1\nweb:\n  config_file: /a\n  idle_timeout: x\n  tls: on\n",
       "line 4: cannot unmarshal !!str `x` into duration\n"
       "  line 5: unknown key \"tls\" in web"},
  };
  for (const auto& c : cases) {
    YAML::Node root;
    bool found = false;
    ASSERT_FALSE(config::LoadDocument(c.yaml, root, found)) << c.yaml;
    Config got = Defaults();
    EXPECT_EQ(DecodeWeb(root, got).Message(), std::string("yaml: unmarshal errors:\n  ") + c.errors)
        << c.yaml;
    // The last row also has "port: 1", which would show here if DecodeWeb read past its own
    // section.
    EXPECT_EQ(got.Port, 9064) << "only the web section is read: " << c.yaml;
  }
}

// "port: x" is no error here, though DecodeConfig refuses it. A root that is a list is accepted
// too and changes nothing, where DecodeConfig reports the wrong kind.
TEST(DecodeWeb, ReadsTheSectionAlone) {
  struct Case {
    const char* yaml;
    const char* file;
    nanoseconds idle;
  } cases[] = {
      {"port: x\n", "/kept.yml", std::chrono::seconds(120)},
      {"web:\n  config_file: /etc/web.yml\n", "/etc/web.yml", std::chrono::seconds(120)},
      {"web:\n  idle_timeout: 5s\n", "/kept.yml", std::chrono::seconds(5)},
      {"web:\n", "", nanoseconds(0)},
      {"[1, 2]\n", "/kept.yml", std::chrono::seconds(120)},
  };
  for (const auto& c : cases) {
    YAML::Node root;
    bool found = false;
    ASSERT_FALSE(config::LoadDocument(c.yaml, root, found)) << c.yaml;
    Config got = Defaults();
    // The default path is empty, so a path is set first: otherwise a key left out, which keeps the
    // path, would look the same as a null section, which empties it.
    got.WebConfigFile = "/kept.yml";
    const utils::Error err = DecodeWeb(root, got);
    EXPECT_FALSE(err) << c.yaml << err.Message();
    EXPECT_EQ(got.WebConfigFile, c.file) << c.yaml;
    EXPECT_EQ(got.Web.IdleTimeout, c.idle) << c.yaml;
  }
}

// The bounds on a whole request, a whole answer and one address's share, in
// the same section.
TEST(DecodeConfig, WebSectionWholeRequestAnswerAndShare) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A null section sets the two timeouts to zero, but the share stays at 50 and does not become 0.
  // Code that reads the record can take a timeout of zero from the file, as in the row with
  // "request_timeout: 0".
  struct Case {
    const char* yaml;
    nanoseconds request, answer;
    std::int64_t share;
    const char* error;  // "" when the decoding succeeds
  } cases[] = {
      {"web:\n  request_timeout: 5s\n", seconds(5), seconds(120), 50, ""},
      {"web:\n  answer_timeout: 1m30s\n  address_share_percent: 100\n", seconds(60), seconds(90),
       100, ""},
      {"web:\n  request_timeout: 0\n  address_share_percent: 10\n", nanoseconds(0), seconds(120),
       10, ""},
      {"web:\n", nanoseconds(0), nanoseconds(0), 50, ""},
      {"web:\n  answer_timeout: later\n", seconds(60), seconds(120), 50,
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `later` into duration"},
  };
  for (const auto& c : cases) {
    Config got = Defaults();
    const utils::Error err = DecodeConfig(c.yaml, got);
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.yaml;
    EXPECT_EQ(got.Web.RequestTimeout, c.request) << c.yaml;
    EXPECT_EQ(got.Web.AnswerTimeout, c.answer) << c.yaml;
    EXPECT_EQ(got.Web.AddressSharePercent, c.share) << c.yaml;
  }
}

TEST(DecodeConfig, OnlyThePortKeepsEveryOtherDefault) {
  Config c = Defaults();
  ASSERT_FALSE(DecodeConfig("port: 9100\n", c));
  // The expected record is the defaults with one field changed, so ExpectSame shows that nothing
  // else it compares has moved.
  Config want = Defaults();
  want.Port = 9100;
  ExpectSame(c, want);
}

// Unknown keys at the top level are passed over without an error, unlike unknown keys inside the
// web section. That lets one file serve several records, each taking its own keys.
TEST(DecodeConfig, EveryKey) {
  Config c = Defaults();
  const utils::Error err = DecodeConfig(
      "log:\n"
      "  level: info\n"
      "  log_path: /tmp/x.log\n"
      "  max_size: 5MiB\n"
      "  max_age: 1h30m\n"
      "address: 0.0.0.0\n"
      "port: 9100\n"
      "metricsPath: /m\n"
      "scrape_uri: http://elsewhere\n"  // Settings' key: ignored here
      "insecure: true\n",
      c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.LogPath, "/tmp/x.log");
  // The size is kept as the text in the file; decoding does not turn it into a number.
  EXPECT_EQ(c.Logging.MaxSize, "5MiB");
  EXPECT_EQ(c.Logging.MaxAge, minutes(90));
  EXPECT_EQ(c.Address, "0.0.0.0");
  EXPECT_EQ(c.Port, 9100);
  EXPECT_EQ(c.MetricsPath, "/m");
}

TEST(DecodeConfig, WebConfigFile) {
  Config c = Defaults();
  EXPECT_EQ(c.WebConfigFile, "");
  ASSERT_FALSE(DecodeConfig("web:\n  config_file: /etc/web.yml\n", c));
  EXPECT_EQ(c.WebConfigFile, "/etc/web.yml");
  // ExpectSame leaves WebConfigFile out, so this says that a web section with just config_file
  // keeps the timeouts and the share.
  ExpectSame(c, Defaults());
  ASSERT_FALSE(DecodeConfig("web:\n", c));
  EXPECT_EQ(c.WebConfigFile, "");

  c.WebConfigFile = "/kept.yml";
  // The section of the wrong kind comes before the port: its error must neither empty the path nor
  // stop the decoding of the key after it.
  const utils::Error err = DecodeConfig("web: [a]\nport: 1\n", c);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("line 1: cannot unmarshal !!seq"), std::string::npos)
      << err.Message();
  EXPECT_EQ(c.WebConfigFile, "/kept.yml");
  EXPECT_EQ(c.Port, 1);
}

// An error does not mean an unchanged record. After a type error the bad field keeps its old value
// and the good ones are already written, so a caller that goes on works with a mix of both.
TEST(DecodeConfig, TypeErrorStillAppliesTheOtherKeys) {
  Config c = Defaults();
  const utils::Error err = DecodeConfig("port: abc\naddress: 0.0.0.0\n", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int");
  Config want = Defaults();
  want.Address = "0.0.0.0";
  ExpectSame(c, want);
}

TEST(DecodeConfig, AllTypeErrorsAreListedInOrder) {
  Config c = Defaults();
  const utils::Error err = DecodeConfig(
      "port: abcdefghijkl\n"
      "log:\n"
      "  max_age: xyz\n"
      "  level: info\n"
      "  log_path: [a, b]\n"
      "metricsPath: /m\n",
      c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `abcdefg...` into int\n"
            "  line 3: cannot unmarshal !!str `xyz` into duration\n"
            "  line 5: cannot unmarshal !!seq into string");
  // The keys around the failed ones are applied, and each field that failed keeps its default.
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.MetricsPath, "/m");
  EXPECT_EQ(c.Port, 9064);
  EXPECT_EQ(c.Logging.MaxAge, hours(168));
  EXPECT_EQ(c.Logging.LogPath, "/var/log/corvid.log");
}

// Null is not the same as absent. A null section empties all its fields, a null key empties its
// own field, and a key left out keeps the value held before.
TEST(DecodeConfig, NullEmptiesAFieldAndLogTheWholeSection) {
  Config c = Defaults();
  ASSERT_FALSE(DecodeConfig("log:\n", c));
  EXPECT_EQ(c.Logging.Level, "");
  EXPECT_EQ(c.Logging.LogPath, "");
  EXPECT_EQ(c.Logging.MaxSize, "");
  EXPECT_EQ(c.Logging.MaxAge, nanoseconds(0));
  EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_EQ(c.Port, 9064);

  Config d = Defaults();
  // Four spellings of null: a tilde, null, NULL and no value at all.
  ASSERT_FALSE(
      DecodeConfig("address: ~\nport: null\nmetricsPath:\nlog:\n  max_age: ~\n  level: NULL\n", d));
  EXPECT_EQ(d.Address, "");
  EXPECT_EQ(d.Port, 0);
  EXPECT_EQ(d.MetricsPath, "");
  EXPECT_EQ(d.Logging.MaxAge, nanoseconds(0));
  EXPECT_EQ(d.Logging.Level, "");
  EXPECT_EQ(d.Logging.LogPath, "/var/log/corvid.log");  // absent inside log: kept
}

// The counterpart of a null section: a mapping changes just the keys it names.
TEST(DecodeConfig, PartialLogSectionKeepsTheOtherLoggingDefaults) {
  Config c = Defaults();
  ASSERT_FALSE(DecodeConfig("log:\n  level: warn\n", c));
  Config want = Defaults();
  want.Logging.Level = "warn";
  ExpectSame(c, want);
}

// A document that is null as a whole changes nothing, although a null section empties its fields.
// Text with no document at all also succeeds here, while Unpack answers a file like that with EOF.
TEST(DecodeConfig, NothingToApply) {
  for (const char* text : {"", "# only a comment\n", "\n\n", "---\n", "~\n"}) {
    Config c = Defaults();
    const utils::Error err = DecodeConfig(text, c);
    EXPECT_FALSE(err) << text << ": " << err.Message();
    ExpectSame(c, Defaults());
  }
}

// Unlike a type error, a syntax error leaves the whole record alone, even for keys that stand
// before it: "port: 9100" is on a good first line and is still not applied.
TEST(DecodeConfig, SyntaxErrorAppliesNothing) {
  for (const char* text :
       {"port: 9100\naddress: [0.0.0.0\n", "port: 9100\naddress: a: b\n", "port: 1\n\tbad: 2\n"}) {
    Config c = Defaults();
    const utils::Error err = DecodeConfig(text, c);
    ASSERT_TRUE(err) << text;
    // rfind with position 0 tests for a prefix. The rest of the message is left open and printed
    // on failure.
    EXPECT_EQ(err.Message().rfind("yaml: line ", 0), 0u) << err.Message();
    ExpectSame(c, Defaults());
  }
}

// The error names the record that could not be filled: exporter.Config for the root and
// logger.Config for the log section. The same record goes through all three calls, so the one
// comparison at the end covers them together.
TEST(DecodeConfig, RootOfTheWrongKind) {
  Config c = Defaults();
  utils::Error err = DecodeConfig("hello\n", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Message(),
      "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into exporter.Config");
  err = DecodeConfig("- port: 1\n", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into exporter.Config");
  err = DecodeConfig("log: abc\n", c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into logger.Config");
  ExpectSame(c, Defaults());
}

// A number without a unit counts nanoseconds and loses its fraction, so 1.9 gives 1. 168 hours are
// 604800 seconds, or 604800000000000 as a bare number. Negative durations are decoded as they
// stand.
TEST(DecodeConfig, MaxAgeForms) {
  struct Case {
    const char* value;
    nanoseconds want;
  } cases[] = {
      {"90m", minutes(90)},
      {"\"1h30m\"", minutes(90)},
      {"168h", hours(168)},
      {"3600", nanoseconds(3600)},  // a bare number counts nanoseconds: 3.6µs
      {"604800000000000", hours(168)},
      {"1.9", nanoseconds(1)},
      {"0", nanoseconds(0)},
      {"-5s", std::chrono::seconds(-5)},
  };
  for (const auto& c : cases) {
    Config config = Defaults();
    const utils::Error err =
        DecodeConfig(std::string("log:\n  max_age: ") + c.value + "\n", config);
    EXPECT_FALSE(err) << c.value << ": " << err.Message();
    EXPECT_EQ(config.Logging.MaxAge, c.want) << c.value;
  }
}

// Quotes decide the outcome for a number: bare 3600 is a count of nanoseconds, quoted "3600" is
// text without a unit and fails. 1e19 is refused because it is above 9223372036854775807, the
// largest 64-bit signed count.
TEST(DecodeConfig, MaxAgeTypeErrors) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"abc", "cannot unmarshal !!str `abc` into duration"},
      {"\"3600\"", "cannot unmarshal !!str `3600` into duration"},
      {"true", "cannot unmarshal !!bool `true` into duration"},
      {".inf", "cannot unmarshal !!float `.inf` into duration"},
      {"1e19", "cannot unmarshal !!float `1e19` into duration"},
      {"{a: 1}", "cannot unmarshal !!map into duration"},
  };
  for (const auto& c : cases) {
    Config config = Defaults();
    const utils::Error err =
        DecodeConfig(std::string("log:\n  max_age: ") + c.value + "\n", config);
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err.Message(), std::string("yaml: unmarshal errors:\n  line 2: ") + c.error);
    EXPECT_EQ(config.Logging.MaxAge, hours(168));
  }
}

// A text field takes a plain scalar as written, whatever type YAML would give it: 0x10 stays
// "0x10" here, while the port reads it as 16. This is looser than listing and lxc_paths, which
// refuse a number. The last row is a literal block, whose indent is dropped and whose final line
// break stays.
TEST(DecodeConfig, TextFieldsTakeTheLiteralScalar) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"10485760", "10485760"},
      {"1.5e3", "1.5e3"},
      {"true", "true"},
      {"0x10", "0x10"},
      {"'10 MB'", "10 MB"},
      {"\"1,000kb\"", "1,000kb"},
      {"|\n    a\n    b", "a\nb\n"},
  };
  for (const auto& c : cases) {
    Config config = Defaults();
    const utils::Error err =
        DecodeConfig(std::string("log:\n  max_size: ") + c.value + "\n", config);
    EXPECT_FALSE(err) << c.value << ": " << err.Message();
    EXPECT_EQ(config.Logging.MaxSize, c.want) << c.value;
  }
}

// Fractions are cut toward zero, so 9100.7 gives 9100 and -1.5 gives -1. A leading zero means
// octal, 017 being 15, but 08 has no octal reading and gives 8. The decoder takes the full signed
// 64-bit range and does not hold the value to the range of TCP ports.
TEST(DecodeConfig, PortForms) {
  struct Case {
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"9100", 9100},
      {"9100.7", 9100},
      {"-1.5", -1},
      {"1e3", 1000},
      {"0x10", 16},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"+80", 80},
      {".5", 0},
      {"08", 8},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) {
    Config config = Defaults();
    const utils::Error err = DecodeConfig(std::string("port: ") + c.value + "\n", config);
    EXPECT_FALSE(err) << c.value << ": " << err.Message();
    EXPECT_EQ(config.Port, c.want) << c.value;
  }
}

// The value must be a number by its YAML type: quotes or a !!str tag make it text, and a custom
// tag is named in the message in place of a built-in one. 18446744073709551615 is an integer but
// does not fit 64 signed bits.
TEST(DecodeConfig, PortTypeErrors) {
  struct Case {
    const char* value;
    const char* error;
  } cases[] = {
      {"\"9100\"", "cannot unmarshal !!str `9100` into int"},
      {"true", "cannot unmarshal !!bool `true` into int"},
      {"yes", "cannot unmarshal !!bool `yes` into int"},
      {".inf", "cannot unmarshal !!float `.inf` into int"},
      {"-.inf", "cannot unmarshal !!float `-.inf` into int"},
      {".nan", "cannot unmarshal !!float `.nan` into int"},
      {"18446744073709551615", "cannot unmarshal !!int `1844674...` into int"},
      {"1e30", "cannot unmarshal !!float `1e30` into int"},
      {"[1]", "cannot unmarshal !!seq into int"},
      {"!!str 5", "cannot unmarshal !!str `5` into int"},
      {"!custom 5", "cannot unmarshal !custom `5` into int"},
  };
  for (const auto& c : cases) {
    Config config = Defaults();
    const utils::Error err = DecodeConfig(std::string("port: ") + c.value + "\n", config);
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err.Message(), std::string("yaml: unmarshal errors:\n  line 1: ") + c.error);
    // A failed value leaves the default port, and not zero as a null would.
    EXPECT_EQ(config.Port, 9064);
  }
}

TEST(DecodeConfig, KeysMatchExactlyAndUnknownKeysAreIgnored) {
  Config c = Defaults();
  ASSERT_FALSE(
      DecodeConfig("Port: 1\nmetricspath: /x\nmetrics_path: /y\nextra: {a: [1, 2]}\nLOG:\n", c));
  // If "LOG" were taken for "log", its null value would empty the logging fields and fail this
  // comparison.
  ExpectSame(c, Defaults());
  // Keys that are no text are skipped too.
  ASSERT_FALSE(DecodeConfig("[port]: 1\n{address: x}: y\n~: 2\n", c));
  ExpectSame(c, Defaults());
}

// The second document also sets the address, which must not reach the record either.
TEST(DecodeConfig, OnlyTheFirstDocumentCounts) {
  Config c = Defaults();
  ASSERT_FALSE(DecodeConfig("port: 1\n---\nport: 2\naddress: x\n", c));
  EXPECT_EQ(c.Port, 1);
  EXPECT_EQ(c.Address, "127.0.0.1");
}

// DecodeConfig accepts a repeated key at the top level and keeps the last value. Unpack into
// Settings refuses a file that names a key twice, as the last test shows.
TEST(DecodeConfig, LaterDuplicateKeyWins) {
  Config c = Defaults();
  ASSERT_FALSE(DecodeConfig("port: 1\nport: 2\n", c));
  EXPECT_EQ(c.Port, 2);
}

// Decoding starts from the record passed in and not from the built-in defaults, so values set
// earlier survive when the text does not name them.
TEST(DecodeConfig, OverlaysTheCurrentValues) {
  Config c = Defaults();
  c.Address = "10.0.0.1";
  c.Logging.Level = "warn";
  ASSERT_FALSE(DecodeConfig("port: 1\nlog:\n  log_path: /p\n", c));
  EXPECT_EQ(c.Address, "10.0.0.1");
  EXPECT_EQ(c.Logging.Level, "warn");
  EXPECT_EQ(c.Logging.LogPath, "/p");
}

using logger::CaptureWriter;

// Gives a test its own directory and a logger that writes to `lines_`, so that both the result of
// Unpack and what it logs can be checked. A test writes a file if it needs one, points the config
// option at the path with UseConfig, then calls Unpack, which takes no path itself.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, since mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/corvid-unpack-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // At "debug" the lower levels are captured as well, which the check for "Use default config"
    // needs.
    logger::Init(std::make_unique<CaptureWriter>(&lines_), "debug");
  }
  void TearDown() override {
    // The logger outlives the fixture, and its writer was given the address of `lines_`. It has to
    // be reset before the fixture and its lines are destroyed.
    logger::ResetForTest();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Points the config option at `path` the way the command line does.
  void UseConfig(const std::string& path) {
    // The parser wants two streams for its output; temporary files keep whatever it prints out of
    // the test log and vanish when closed.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // An ASSERT in a helper leaves the helper and not the test that called it, so after a failure
    // here the test still goes on with whatever path the option holds.
    ASSERT_EQ(flags::CommandLine().Parse("corvid", {"-c", path}, out, err), std::nullopt);
    std::fclose(out);
    std::fclose(err);
    ASSERT_EQ(ConfigPath(), path);
  }

  // Creates the file in the test's directory, or replaces the contents of one with the same name,
  // and returns the full path for UseConfig.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // True when a line at `level` carries exactly `message`.
  bool Logged(const std::string& level, const std::string& message) const {
    for (const std::string& line : lines_) {
      // The line must start with the level in brackets and end with a space, the message and a
      // line break; what stands between is not looked at. For "Use default config", 18 characters,
      // the last 20 of the line are compared. The size is tested first because the subtraction
      // would wrap around on a shorter line.
      if (line.rfind("[" + level + "]", 0) == 0 && line.size() >= message.size() + 2 &&
          line.compare(line.size() - message.size() - 2, std::string::npos, " " + message + "\n") ==
              0) {
        return true;
      }
    }
    return false;
  }

  std::string dir_;
  // The log writer appends through a pointer to this vector, so a test may clear it but it must
  // stay in place until TearDown.
  std::vector<std::string> lines_;
};

// Parses an empty command line directly, since UseConfig always passes -c.
TEST_F(UnpackTest, ConfigOptionDefault) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_EQ(flags::CommandLine().Parse("corvid", {}, out, err), std::nullopt);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(ConfigPath(), "/etc/vela-exporter/corvid.yaml");
}

// A missing file is logged at ERROR but is not a failure of Unpack: the program can start without
// one. The port is set to 1 beforehand to show that the record is kept as it was and not reset to
// the default 9064.
TEST_F(UnpackTest, MissingFileIsLoggedAndLeavesTheRecord) {
  const std::string path = dir_ + "/missing.yaml";
  UseConfig(path);
  Config c = Defaults();
  c.Port = 1;
  EXPECT_FALSE(Unpack(c));
  EXPECT_EQ(c.Port, 1);
  EXPECT_TRUE(Logged("ERROR", path + " file not found"));
  EXPECT_TRUE(Logged("DEBUG", "Use default config"));
}

TEST_F(UnpackTest, FileThatCannotBeOpened) {
  // A socket exists for stat but is no file to read: refused unopened.
  const std::string path = dir_ + "/socket";
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // string::copy adds no terminating NUL. The address was zeroed above and one byte is held back,
  // so the path always ends with one.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  UseConfig(path);
  Config c = Defaults();
  const utils::Error err = Unpack(c);
  // Closing the descriptor does not remove the name bind created; the directory's removal in
  // TearDown does.
  close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + path + ": not a regular file (a socket)");
  EXPECT_TRUE(Logged(
      "ERROR", "Failed to open config file: open " + path + ": not a regular file (a socket)"));
  ExpectSame(c, Defaults());
}

// The directory is refused at the same step and with the same form of message as the socket,
// before any read is tried.
TEST_F(UnpackTest, DirectoryCannotBeRead) {
  UseConfig(dir_);
  Config c = Defaults();
  const utils::Error err = Unpack(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir_ + ": not a regular file (a directory)");
  ExpectSame(c, Defaults());
}

// An empty file and one with just a comment hold no document. Unpack reports that as an error, so
// a caller can tell it from a file that was decoded, whereas DecodeConfig takes the same text as
// nothing to apply.
TEST_F(UnpackTest, FileWithoutADocumentGivesEOF) {
  for (const char* text : {"", "# comment only\n"}) {
    UseConfig(Write("empty.yaml", text));
    Config c = Defaults();
    const utils::Error err = Unpack(c);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Message(), "EOF");
    ExpectSame(c, Defaults());
  }
}

// One file serves two records: Config takes the port, Settings takes scrape_uri and insecure, and
// neither complains about the other's keys. No line is logged when the file is read without
// trouble, not even at debug.
TEST_F(UnpackTest, DecodesIntoEitherRecord) {
  UseConfig(Write("corvid.yaml", "port: 9100\nscrape_uri: http://h:1/x\ninsecure: yes\n"));
  Config c = Defaults();
  ASSERT_FALSE(Unpack(c));
  EXPECT_EQ(c.Port, 9100);
  config::Settings s;
  ASSERT_FALSE(Unpack(s));
  EXPECT_EQ(s.ScrapeUri, "http://h:1/x");
  EXPECT_TRUE(s.Insecure);
  EXPECT_TRUE(lines_.empty());
}

// The bad port is an error for Config alone. Settings has no such key, so its decoding does not
// look at the value and succeeds.
TEST_F(UnpackTest, TypeErrorsOfOtherRecordsDoNotMatter) {
  UseConfig(Write("corvid.yaml", "port: abc\nscrape_uri: http://h\n"));
  config::Settings s;
  ASSERT_FALSE(Unpack(s));
  EXPECT_EQ(s.ScrapeUri, "http://h");
  Config c = Defaults();
  const utils::Error err = Unpack(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abc` into int");
}

// A syntax error concerns the whole document, so it reaches any record, and the address stays
// empty.
TEST_F(UnpackTest, SyntaxErrorIsReturned) {
  UseConfig(Write("corvid.yaml", "scrape_uri: [x\n"));
  config::Settings s;
  const utils::Error err = Unpack(s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("yaml: line ", 0), 0u) << err.Message();
  EXPECT_EQ(s.ScrapeUri, "");
}

// Only a regular file of at most 1 MiB is read: the endless device used to
// end the start in bad_alloc, a FIFO without a writer to hold it.
TEST_F(UnpackTest, ReadsOnlyABoundedRegularFile) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // 2 << 20 is 2097152 characters, twice the limit. They form a YAML comment, so the size is the
  // one thing that can be refused.
  const std::string big = Write("big.yaml", "# " + std::string(2 << 20, 'x') + "\n");
  struct Case {
    std::string path;
    std::string error;
    // A file that is too large is opened and fails while being read. Its message starts with
    // "read", and the log line about a failed open must not appear.
    bool openLogged;
  } cases[] = {
      {"/dev/zero", "open /dev/zero: not a regular file (a character device)", true},
      {fifo, "open " + fifo + ": not a regular file (a FIFO)", true},
      {big, "read " + big + ": larger than 1 MiB", false},
  };
  for (const Case& c : cases) {
    // Without this a line logged for an earlier row would still be there to be found.
    lines_.clear();
    UseConfig(c.path);
    // Values other than the defaults, so that a refused file which reset the record would be
    // noticed.
    config::Settings s{"http://kept", true};
    const utils::Error err = Unpack(s);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(Logged("ERROR", "Failed to open config file: " + c.error), c.openLogged) << c.path;
    EXPECT_EQ(s.ScrapeUri, "http://kept");
  }
}

// The message gives the line of the repeat, 3, and then that of the first use, 1. Neither of the
// two values is applied.
TEST_F(UnpackTest, AKeyNamedTwiceIsAnErrorWithBothLines) {
  UseConfig(Write("corvid.yaml", "scrape_uri: http://a\nport: 1\nscrape_uri: http://b\n"));
  config::Settings s{"http://kept", false};
  const utils::Error err = Unpack(s);
  EXPECT_EQ(err.Message(), "yaml: line 3: key \"scrape_uri\" appears twice (first on line 1)");
  EXPECT_EQ(s.ScrapeUri, "http://kept");
}

}  // namespace
}  // namespace corvid::exporter
