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
#include "tests/packaging/json.h"

namespace corvid {
namespace {

using ::testing::HasSubstr;

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(CORVID_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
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
  ASSERT_TRUE(found);
  exporter::CollectorsConfig groups;
  ASSERT_FALSE(exporter::DecodeCollectors(root, groups));
  EXPECT_TRUE(groups.Limits);
  EXPECT_TRUE(groups.Events);
  EXPECT_TRUE(groups.Pressure);
  EXPECT_TRUE(groups.Self);
  // Per-device series multiply by the devices: left off, the key shown
  // commented out.
  EXPECT_FALSE(groups.IoDevices);
  const exporter::CollectorsConfig& def = exporter::kDefaultConfig.Collectors;
  EXPECT_FALSE(def.Limits || def.Events || def.Pressure || def.Self || def.IoDevices);
  std::string uncommented;
  for (const std::string& line : Lines(ReadSource("packaging/corvid.yaml"))) {
    uncommented += (line == "  # io_devices: true" ? "  io_devices: true" : line) + "\n";
  }
  ASSERT_FALSE(config::LoadDocument(uncommented, root, found));
  ASSERT_FALSE(exporter::DecodeCollectors(root, groups));
  EXPECT_TRUE(groups.IoDevices);
}

TEST(SampleConfig, ListsTheWebConfigFileCommentedOut) {
  // Uncommenting the two lines must give a working key.
  std::string uncommented;
  for (const std::string& line : Lines(ReadSource("packaging/corvid.yaml"))) {
    if (line.rfind("#web:", 0) == 0 || line.rfind("#  config_file:", 0) == 0)
      uncommented += line.substr(1) + "\n";
  }
  exporter::Config cfg;
  ASSERT_FALSE(exporter::DecodeConfig(uncommented, cfg));
  EXPECT_EQ(cfg.WebConfigFile, "/etc/vela-exporter/web-config.yml");
  EXPECT_EQ(exporter::kDefaultConfig.WebConfigFile, "");
}

TEST(SampleConfig, EveryKeyHasItsOwnCommentLine) {
  const std::set<std::string> want = {
      "address",      "port",          "metricsPath", "log",      "level",  "log_path",
      "max_size",     "max_age",       "scrape_uri",  "insecure", "web",    "read_header_timeout",
      "idle_timeout", "write_timeout", "collectors",  "limits",   "events", "pressure",
      "self"};
  std::set<std::string> seen;
  std::string previous;
  for (const std::string& raw : Lines(ReadSource("packaging/corvid.yaml"))) {
    const std::string line = Trim(raw);
    if (line.empty()) {
      previous.clear();
      continue;
    }
    if (line[0] != '#') {
      const std::string key = line.substr(0, line.find(':'));
      EXPECT_TRUE(seen.insert(key).second) << "key twice: " << key;
      EXPECT_EQ(previous.rfind('#', 0), 0u) << "no comment line above " << key;
    }
    previous = line;
  }
  EXPECT_EQ(seen, want);
}

// ---- systemd unit ----

// Directive → values, in file order; a directive may repeat.
std::multimap<std::string, std::string> UnitDirectives() {
  std::multimap<std::string, std::string> out;
  for (const std::string& raw : Lines(ReadSource("packaging/corvid.service"))) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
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
    ASSERT_EQ(unit.count(key), 1u) << key;
    EXPECT_EQ(unit.find(key)->second, value) << key;
  }
}

TEST(SystemdUnit, LeavesLxcLsWhatItNeeds) {
  const auto unit = UnitDirectives();
  // Root: lxc-ls lists only the containers of the calling user.
  EXPECT_EQ(unit.count("User"), 0u);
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
  std::set<std::string> writable;
  std::istringstream paths(unit.find("ReadWritePaths")->second);
  for (std::string p; paths >> p;) writable.insert(p);
  EXPECT_EQ(writable, (std::set<std::string>{"/var/log", "/run/lxc"}));
  ASSERT_EQ(unit.count("ExecStartPre"), 1u);
  EXPECT_EQ(unit.find("ExecStartPre")->second, "+/bin/mkdir -p /run/lxc");
  // /proc/net/unix is where lxc-ls finds the running containers.
  EXPECT_EQ(unit.count("ProcSubset"), 0u);
  // /var/lib/lxc and /etc/lxc stay visible.
  for (const char* hide : {"InaccessiblePaths", "TemporaryFileSystem", "RootDirectory"}) {
    EXPECT_EQ(unit.count(hide), 0u) << hide;
  }
}

// ---- Grafana dashboard ----

class Dashboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = testjson::Parse(ReadSource("contrib/grafana/corvid-dashboard.json"));
    ASSERT_TRUE(doc) << "not JSON";
    dash_ = std::move(*doc);
  }
  std::vector<const testjson::Value*> Panels() const {
    std::vector<const testjson::Value*> out;
    for (const auto& p : dash_["panels"].items) {
      if (p["type"].text != "row") out.push_back(&p);
    }
    return out;
  }
  testjson::Value dash_;
};

TEST_F(Dashboard, HasTheContainerVariableOverTheNameLabel) {
  const testjson::Value* container = nullptr;
  for (const auto& v : dash_["templating"]["list"].items) {
    if (v["name"].text == "container") container = &v;
  }
  ASSERT_NE(container, nullptr);
  EXPECT_EQ((*container)["type"].text, "query");
  EXPECT_TRUE(std::regex_search((*container)["query"]["query"].text,
                                std::regex(R"(^label_values\(lxc_\w+(\{.*\})?, name\)$)")))
      << (*container)["query"]["query"].text;
  EXPECT_TRUE((*container)["multi"].boolean);
  EXPECT_TRUE((*container)["includeAll"].boolean);
  EXPECT_EQ((*container)["allValue"].text, ".*");
}

TEST_F(Dashboard, EveryPanelQueriesThroughTheVariables) {
  const auto panels = Panels();
  ASSERT_GE(panels.size(), 10u);
  std::set<int> ids;
  for (const auto* p : panels) {
    SCOPED_TRACE((*p)["title"].text);
    EXPECT_TRUE(ids.insert(std::stoi((*p)["id"].text)).second) << "duplicate panel id";
    EXPECT_EQ((*p)["datasource"]["uid"].text, "${datasource}");
    ASSERT_FALSE((*p)["targets"].items.empty());
    for (const auto& t : (*p)["targets"].items) {
      const std::string& expr = t["expr"].text;
      EXPECT_FALSE(expr.empty());
      EXPECT_THAT(expr, HasSubstr("instance=~\"$instance\""));
      // Container families follow the container selection; corvid's report
      // on its own scrape has no container label.
      if (expr.find("lxc_") != std::string::npos &&
          expr.find("count by (instance)") == std::string::npos &&
          expr.find("lxc_scrape_") == std::string::npos) {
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
  };
  for (const auto& [fragment, unit] : want) {
    bool found = false;
    for (const auto* p : Panels()) {
      for (const auto& t : (*p)["targets"].items) {
        if (t["expr"].text.find(fragment) == std::string::npos) continue;
        found = true;
        EXPECT_EQ((*p)["fieldConfig"]["defaults"]["unit"].text, unit) << fragment;
      }
    }
    EXPECT_TRUE(found) << "no panel queries " << fragment;
  }
}

}  // namespace
}  // namespace corvid
