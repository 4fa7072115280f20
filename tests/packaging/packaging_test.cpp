// What the package ships besides the program: the sample configuration, the
// systemd unit and the Grafana dashboard, read as an operator's tools read them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/yaml.h"
#include "internal/exporter/config.h"
#include "pkg/yaml/yamlfile.h"
#include "tests/support/json.h"
#include "tests/support/text_file.h"

namespace corvid {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace nlohmann::literals;

using testing_support::Lines;

// The argument is relative to CORVID_SOURCE_DIR, so the tests read the files of the source tree,
// not an installed copy.
std::string ReadSource(const std::string& relative) {
  return testing_support::ReadText(std::string(CORVID_SOURCE_DIR) + "/" + relative);
}

// Strips spaces and tabs only, at both ends. For "  port: 1 " b is 2 and the last kept character
// is at 8, so 8 - 2 + 1 = 7 characters remain: "port: 1".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  // A blank or empty line ends here: npos as the start of substr would throw std::out_of_range.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// ---- sample configuration ----

TEST(SampleConfig, SetsEveryKeyToItsBuiltInDefaultButLevelInfo) {
  const std::string yaml = ReadSource("packaging/corvid.yaml");
  ASSERT_FALSE(yaml.empty());

  // Start from values that differ from every default: a key that the sample
  // leaves out keeps its odd value and shows up below.
  exporter::Config cfg;
  cfg.Address = "192.0.2.1";
  cfg.Port = 1;
  cfg.MetricsPath = "/other";
  cfg.Logging.Level = "warn";
  cfg.Logging.LogPath = "/tmp/other.log";
  cfg.Logging.MaxSize = "1KB";
  cfg.Logging.MaxAge = std::chrono::seconds(1);
  cfg.Web = {std::chrono::seconds(1), std::chrono::seconds(1), std::chrono::seconds(1)};
  // gtest evaluates the streamed message only on failure, so the second decode runs only after the
  // first has failed, to get at the error text. On success cfg has been decoded once.
  ASSERT_FALSE(exporter::DecodeConfig(yaml, cfg)) << exporter::DecodeConfig(yaml, cfg).Message();

  const exporter::Config& def = exporter::kDefaultConfig;
  EXPECT_EQ(cfg.Address, def.Address);
  EXPECT_EQ(cfg.Port, def.Port);
  EXPECT_EQ(cfg.MetricsPath, def.MetricsPath);
  // Level debug logs every record of every container on every scrape: the
  // package logs at info, the built-in default stays debug.
  EXPECT_EQ(cfg.Logging.Level, "info");
  EXPECT_EQ(def.Logging.Level, "debug");
  EXPECT_EQ(cfg.Logging.LogPath, def.Logging.LogPath);
  EXPECT_EQ(cfg.Logging.MaxSize, def.Logging.MaxSize);
  EXPECT_EQ(cfg.Logging.MaxAge, def.Logging.MaxAge);
  EXPECT_EQ(cfg.Web.ReadHeaderTimeout, def.Web.ReadHeaderTimeout);
  EXPECT_EQ(cfg.Web.IdleTimeout, def.Web.IdleTimeout);
  EXPECT_EQ(cfg.Web.WriteTimeout, def.Web.WriteTimeout);

  config::Settings settings{"http://other", true};
  ASSERT_FALSE(config::DecodeSettings(yaml, settings));
  EXPECT_EQ(settings.ScrapeUri, "");
  EXPECT_FALSE(settings.Insecure);
}

TEST(SampleConfig, SwitchesEveryCollectorGroupOn) {
  YAML::Node root;
  bool found = false;
  ASSERT_FALSE(config::LoadDocument(ReadSource("packaging/corvid.yaml"), root, found));
  // Checked apart from the error, since a load can end without an error and still report through
  // found that there was no document to decode.
  ASSERT_TRUE(found);
  exporter::CollectorsConfig groups;
  ASSERT_FALSE(exporter::DecodeCollectors(root, groups));
  EXPECT_TRUE(groups.Limits);
  EXPECT_TRUE(groups.Events);
  EXPECT_TRUE(groups.Pressure);
  EXPECT_TRUE(groups.Self);
  EXPECT_TRUE(groups.State);
  EXPECT_TRUE(groups.Network);
  EXPECT_TRUE(groups.Filesystem);
  // Per-device series multiply by the devices: left off, the key shown
  // commented out.
  EXPECT_FALSE(groups.IoDevices);
  const exporter::CollectorsConfig& def = exporter::kDefaultConfig.Collectors;
  // All eight groups are off in the built-in defaults, so switching them on is the sample's doing.
  // Turning any one of them on in the defaults fails here.
  EXPECT_FALSE(def.Limits || def.Events || def.Pressure || def.Self || def.IoDevices || def.State ||
               def.Network || def.Filesystem);
  // Rebuilds the sample with one line changed. The comparison takes in the whole line, indentation
  // included: if the sample words or spaces it differently, nothing is replaced and the last
  // expectation of this test fails.
  std::string uncommented;
  for (const std::string& line : Lines(ReadSource("packaging/corvid.yaml"))) {
    uncommented += (line == "  # io_devices: true" ? "  io_devices: true" : line) + "\n";
  }
  ASSERT_FALSE(config::LoadDocument(uncommented, root, found));
  ASSERT_FALSE(exporter::DecodeCollectors(root, groups));
  // groups still holds the result of the first decode, where IoDevices was expected to be false,
  // so a true here comes from the uncommented line.
  EXPECT_TRUE(groups.IoDevices);
}

TEST(SampleConfig, UncommentingTheWebConfigFileIsSafe) {
  // The key stands commented inside the one web section: removing its "#"
  // must give a file that loads whole, with the section's time limits kept,
  // not a second web section (a duplicate key stops the start).
  const std::string yaml = ReadSource("packaging/corvid.yaml");
  std::string uncommented;
  int sections = 0;
  int commentedKeys = 0;
  for (const std::string& line : Lines(yaml)) {
    // rfind with position 0 is a "starts with" test. Only an unindented "web:" counts, so a nested
    // key of that name would not raise the number of sections.
    if (line.rfind("web:", 0) == 0) ++sections;
    EXPECT_NE(line.rfind("#web:", 0), 0u) << "a web section in a comment: " << line;
    if (line.rfind("  #config_file:", 0) == 0) {
      ++commentedKeys;
      // substr(3) drops the two spaces and the "#", and the two spaces are then put back: "
      // #config_file: x" becomes "  config_file: x". The indentation has to survive, or the key
      // would leave the web section and stand at the top level.
      uncommented += "  " + line.substr(3) + "\n";
    } else {
      uncommented += line + "\n";
    }
  }
  EXPECT_EQ(sections, 1);
  // Fatal, unlike the check above it: with no such line, or with several, the text built here is
  // not the one an operator gets by removing a single "#", and the checks below would say nothing
  // about it.
  ASSERT_EQ(commentedKeys, 1);

  std::vector<yaml::DuplicateKey> duplicates;
  ASSERT_FALSE(yaml::FindDuplicateKeys(uncommented, duplicates));
  // Reports each duplicate as its own non-fatal failure, so one run names them all.
  for (const yaml::DuplicateKey& d : duplicates) ADD_FAILURE() << d.Describe();
  YAML::Node root;
  bool found = false;
  ASSERT_FALSE(config::LoadDocument(uncommented, root, found));
  exporter::Config cfg;
  const utils::Error err = exporter::DecodeWeb(root, cfg);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(cfg.WebConfigFile, "/etc/vela-exporter/web-config.yml");
  EXPECT_EQ(exporter::kDefaultConfig.WebConfigFile, "");
  EXPECT_EQ(cfg.Web.ReadHeaderTimeout, exporter::kDefaultConfig.Web.ReadHeaderTimeout);
  EXPECT_EQ(cfg.Web.IdleTimeout, exporter::kDefaultConfig.Web.IdleTimeout);
  EXPECT_EQ(cfg.Web.WriteTimeout, exporter::kDefaultConfig.Web.WriteTimeout);
}

// Scans the file line by line instead of parsing it as YAML. Keys of all depths therefore share
// one set, and a key name may appear only once in the whole sample, even in different sections. A
// new key in the sample must be added to want, and a removed one taken out.
TEST(SampleConfig, EveryKeyHasItsOwnCommentLine) {
  const std::set<std::string> want = {"address",
                                      "port",
                                      "metricsPath",
                                      "log",
                                      "level",
                                      "log_path",
                                      "max_size",
                                      "max_age",
                                      "scrape_uri",
                                      "insecure",
                                      "web",
                                      "read_header_timeout",
                                      "idle_timeout",
                                      "write_timeout",
                                      "request_timeout",
                                      "answer_timeout",
                                      "address_share_percent",
                                      "collectors",
                                      "limits",
                                      "events",
                                      "pressure",
                                      "self",
                                      "listing",
                                      "state",
                                      "network",
                                      "filesystem"};
  std::set<std::string> seen;
  // The trimmed line directly above the current one. A blank line clears it, so a comment
  // separated from its key by a blank line does not count, and neither does a comment shared by
  // two keys in a row: the second key finds the first one above it.
  std::string previous;
  for (const std::string& raw : Lines(ReadSource("packaging/corvid.yaml"))) {
    const std::string line = Trim(raw);
    if (line.empty()) {
      previous.clear();
      continue;
    }
    if (line[0] != '#') {
      // The key is the text before the first colon. A line without a colon is taken whole, so a
      // list item would land in seen and fail the final comparison.
      const std::string key = line.substr(0, line.find(':'));
      EXPECT_TRUE(seen.insert(key).second) << "key twice: " << key;
      EXPECT_EQ(previous.rfind('#', 0), 0u) << "no comment line above " << key;
    }
    previous = line;
  }
  // Equality catches both a missing and an unexpected key. Commented-out keys never reach seen,
  // because their lines begin with "#".
  EXPECT_EQ(seen, want);
}

// ---- systemd unit ----

// Directive → values, in file order; a directive may repeat.
std::multimap<std::string, std::string> UnitDirectives() {
  std::multimap<std::string, std::string> out;
  for (const std::string& raw : Lines(ReadSource("packaging/corvid.service"))) {
    const std::string line = Trim(raw);
    // Section headings are skipped and not recorded, so the result does not tell which section a
    // directive stood in.
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    // Splits at the first "=", which leaves later ones in the value: "Environment=A=B" gives
    // "Environment" and "A=B". Lines are not joined, so a directive has to fit on one line.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // A multimap sorts by key, and emplace puts an equal key after those already there; file order
    // thus holds among the values of one directive, not between directives.
    out.emplace(Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)));
  }
  return out;
}

TEST(SystemdUnit, RunsTheServiceAsShipped) {
  const auto unit = UnitDirectives();
  const std::map<std::string, std::string> want = {
      {"Type", "simple"},
      {"Restart", "on-failure"},
      {"ExecStart", "/usr/bin/corvid -c /etc/vela-exporter/corvid.yaml"},
      {"KillSignal", "SIGTERM"},
      {"LimitNOFILE", "8192"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"ProtectControlGroups", "yes"},
      {"ProtectKernelTunables", "yes"},
      {"ProtectKernelModules", "yes"},
      {"LockPersonality", "yes"},
      {"WantedBy", "multi-user.target"},
  };
  for (const auto& [key, value] : want) {
    // Must come before the find below: for an absent directive find returns end(), which may not
    // be dereferenced, and for a repeated one a single value would not tell the whole setting.
    ASSERT_EQ(unit.count(key), 1u) << key;
    EXPECT_EQ(unit.find(key)->second, value) << key;
  }
}

TEST(SystemdUnit, LeavesLxcLsWhatItNeeds) {
  const auto unit = UnitDirectives();
  // Root: lxc-ls lists only the containers of the calling user.
  EXPECT_EQ(unit.count("User"), 0u);
  // DynamicUser would also take root away, by running the service under a transient user.
  EXPECT_EQ(unit.count("DynamicUser"), 0u);
  // Container monitors answer on abstract AF_UNIX sockets of the host's
  // network namespace.
  EXPECT_EQ(unit.count("PrivateNetwork"), 0u);
  ASSERT_EQ(unit.count("RestrictAddressFamilies"), 1u);
  const std::string families = unit.find("RestrictAddressFamilies")->second;
  for (const char* f : {"AF_UNIX", "AF_INET", "AF_INET6"}) EXPECT_THAT(families, HasSubstr(f));
  // The log directory and lxc-ls's lock directory stay writable, and the lock
  // directory exists before the sandbox is set up.
  ASSERT_EQ(unit.count("ReadWritePaths"), 1u);
  // Split on white space into a set, so the order of the paths is free, while one path too many
  // fails as surely as one missing.
  std::set<std::string> writable;
  std::istringstream paths(unit.find("ReadWritePaths")->second);
  for (std::string p; paths >> p;) writable.insert(p);
  EXPECT_EQ(writable, (std::set<std::string>{"/var/log", "/run/lxc"}));
  ASSERT_EQ(unit.count("ExecStartPre"), 1u);
  // The "+" runs mkdir outside the unit's sandbox, where ProtectSystem=strict would have made /run
  // read-only. With -p an existing directory is no error.
  EXPECT_EQ(unit.find("ExecStartPre")->second, "+/bin/mkdir -p /run/lxc");
  // /proc/net/unix is where lxc-ls finds the running containers.
  EXPECT_EQ(unit.count("ProcSubset"), 0u);
  // /var/lib/lxc and /etc/lxc stay visible.
  for (const char* hide : {"InaccessiblePaths", "TemporaryFileSystem", "RootDirectory"}) {
    EXPECT_EQ(unit.count(hide), 0u) << hide;
  }
}

// ---- Grafana dashboard ----

// The dashboard is read by ParseJson, which refuses what Grafana would read
// with a value silently lost.
TEST(ParseJson, RefusesMalformedTextAndRepeatedKeysOnly) {
  // The fifth row repeats "b" after a nested object has opened and closed, so a parser has to
  // remember the keys of each object still open, not just those of the latest one.
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {R"({"a": 1, "b": [true, null, "x"]})", true},
      {R"({"a": {"b": 1}, "b": {"b": 1}})", true},  // the same key in different objects
      {R"([{"a": 1}, {"a": 1}])", true},
      {R"({"a": 1, "a": 2})", false},
      {R"({"a": {"b": 1, "c": {}, "b": 2}})", false},
      {R"([{"a": 1, "a": 1}])", false},
      {R"({"a": 1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing_support::ParseJson(c.text).has_value(), c.accepted) << c.text;
  }
}

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = testing_support::ParseJson(ReadSource("contrib/grafana/corvid-dashboard.json"));
    // Also stops on a repeated key, which ParseJson refuses like malformed text. A fatal failure
    // in SetUp keeps gtest from running the test body, so no test sees an unset dash_.
    ASSERT_TRUE(doc) << "not JSON";
    dash_ = std::move(*doc);
  }
  // The pointers lead into dash_, so they hold only while the fixture lives and dash_ is
  // unchanged. The loop binds by reference for that reason: pointers to copies would dangle.
  std::vector<const json*> Panels() const {
    std::vector<const json*> out;
    for (const auto& p : dash_.at("panels")) {
      // Rows are headings without queries of their own. Only the top-level array is walked, so
      // panels stored inside a row are not returned.
      if (p.value("type", "") != "row") out.push_back(&p);
    }
    return out;
  }
  json dash_;
};

TEST_F(Dashboard, HasTheContainerVariableOverTheNameLabel) {
  const json* container = nullptr;
  for (const auto& v : dash_.at("/templating/list"_json_pointer)) {
    if (v.value("name", "") == "container") container = &v;
  }
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->value("type", ""), "query");
  const std::string query = container->value("/query/query"_json_pointer, "");
  // Anchored at both ends: label_values(lxc_mem_usage, name) passes, with or without a {...}
  // selector after the metric, but another label or a metric without the lxc_ prefix does not.
  EXPECT_TRUE(std::regex_search(query, std::regex(R"(^label_values\(lxc_\w+(\{.*\})?, name\)$)")))
      << query;
  EXPECT_TRUE(container->value("multi", false));
  EXPECT_TRUE(container->value("includeAll", false));
  // With this value "All" becomes the pattern .*, which fits the regex matcher name=~"$container"
  // that the panels use.
  EXPECT_EQ(container->value("allValue", ""), ".*");
}

TEST_F(Dashboard, EveryPanelQueriesThroughTheVariables) {
  const auto panels = Panels();
  // Keeps the loop below from passing on an empty or nearly empty dashboard.
  ASSERT_GE(panels.size(), 10u);
  std::set<int> ids;
  for (const auto* p : panels) {
    SCOPED_TRACE(p->value("title", ""));
    EXPECT_TRUE(ids.insert(p->at("id").get<int>()).second) << "duplicate panel id";
    // Literal text: Grafana fills in the variable, so a panel tied to one fixed data source fails.
    EXPECT_EQ(p->value("/datasource/uid"_json_pointer, ""), "${datasource}");
    const json targets = p->value("targets", json::array());
    // Each panel that is not a row needs at least one query; a text-only panel would fail here and
    // end the test.
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) {
      const std::string expr = t.value("expr", "");
      EXPECT_FALSE(expr.empty());
      EXPECT_THAT(expr, HasSubstr("instance=~\"$instance\""));
      // Container families follow the container selection; corvid's report
      // on its own scrape has no container label.
      if (expr.find("lxc_") != std::string::npos &&
          expr.find("count by (instance)") == std::string::npos &&
          expr.find("lxc_scrape_") == std::string::npos) {
        // For example, a query on lxc_mem_usage{ must carry this matcher, while
        // lxc_scrape_containers{ and up{ are exempt.
        EXPECT_THAT(expr, HasSubstr("name=~\"$container\""));
      }
    }
  }
}

TEST_F(Dashboard, ShowsEachFamilyWithItsUnit) {
  // expression fragment → unit of the panel that shows it
  const std::map<std::string, std::string> want = {
      {"rate(lxc_cpu_usage{job=~\"$job\", instance=~\"$instance\", name=~\"$container\", "
       "type=\"usage\"}[5m]) / 1e6",
       "none"},
      {"lxc_mem_usage{job=~\"$job\", instance=~\"$instance\", name=~\"$container\", "
       "type=~\"anon|file|kernel|sock\"}",
       "bytes"},
      {"type=~\"read_bytes|write_bytes\"}[5m])", "Bps"},
      {"type=~\"read_ios|write_ios\"}[5m])", "iops"},
      {"type=~\"nr_descendants|nr_dying_descendants\"}", "none"},
      {"/ on (job, instance, name) lxc_memory_limit_bytes{", "percentunit"},
      {"lxc_memory_high_bytes{", "bytes"},
      {"increase(lxc_memory_events_total{job=~\"$job\", instance=~\"$instance\", "
       "name=~\"$container\", event=\"oom_kill\"}[5m])",
       "none"},
      {"/ ignoring(type) (lxc_cpu_limit_cores{", "percentunit"},
      {"rate(lxc_pressure_cpu_waiting_seconds_total{", "percentunit"},
      {"rate(lxc_pressure_memory_stalled_seconds_total{", "percentunit"},
      {"rate(lxc_pressure_io_stalled_seconds_total{", "percentunit"},
      {"exporter_status{", "none"},
      {"1 - lxc_scrape_collector_success{", "short"},
      {"lxc_scrape_collector_duration_seconds{", "s"},
      {"lxc_scrape_containers{", "short"},
      {"up{", "none"},
      {"lxc_container_running{job=~\"$job\", instance=~\"$instance\", name=~\"$container\"}",
       "none"},
      {"lxc_container_autostart{", "none"},
      {"lxc_container_frozen{", "none"},
      {"time() - lxc_container_start_time_seconds{", "s"},
      {"rate(lxc_network_receive_bytes_total{", "Bps"},
      {"rate(lxc_network_transmit_bytes_total{", "Bps"},
      {"rate(lxc_network_receive_dropped_total{", "pps"},
      {"rate(lxc_network_transmit_errors_total{", "pps"},
      {"1 - lxc_filesystem_avail_bytes{", "percentunit"},
      {"lxc_filesystem_free_bytes{", "bytes"},
      {"lxc_memory_working_set_bytes{job=~\"$job\", instance=~\"$instance\", name=~\"$container\"} "
       "/ on (job, instance, name) lxc_memory_limit_bytes{",
       "percentunit"},
  };
  // All panels with a matching query are checked, not just the first, so a fragment has to be long
  // enough to match only panels of one unit. The lxc_memory_limit_bytes division also occurs in
  // the working set query, which works because both want percentunit.
  for (const auto& [fragment, unit] : want) {
    bool found = false;
    for (const auto* p : Panels()) {
      for (const auto& t : p->value("targets", json::array())) {
        // A plain substring search: "|", "(" and "$" stand for themselves, and spacing and label
        // order must match the dashboard exactly.
        if (t.value("expr", "").find(fragment) == std::string::npos) continue;
        found = true;
        EXPECT_EQ(p->value("/fieldConfig/defaults/unit"_json_pointer, ""), unit) << fragment;
      }
    }
    // Without this check a fragment that matches nothing would pass, since the unit is compared
    // only on a match.
    EXPECT_TRUE(found) << "no panel queries " << fragment;
  }
}

}  // namespace
}  // namespace corvid
