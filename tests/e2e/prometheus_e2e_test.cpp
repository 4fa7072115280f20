// A real Prometheus server scrapes corvid: the real binary runs on a fixture
// host with two containers, Prometheus (the Debian package's binary) scrapes
// it every second with the shipped alert rules loaded, and the checks read
// what Prometheus stored through its HTTP query API. The shipped dashboard's
// queries run against the same server. promtool lints a scrape.
//
// Skipped when the prometheus package is not installed.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/bcrypt.h"
#include "tests/support/child_process.h"
#include "tests/support/json.h"

namespace corvid::e2e {
namespace {

using testing_support::ChildProcess;

using nlohmann::json;
using namespace nlohmann::literals;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// The source tree, which holds the shipped rules and dashboard.
fs::path SourceDir() { return CORVID_SOURCE_DIR; }

// Runs `argv` with `input` on standard input; its exit status and its
// standard output and error together.
std::pair<int, std::string> RunWithInput(const std::vector<std::string>& argv,
                                         const std::string& input, const fs::path& dir) {
  const fs::path in = dir / "stdin", out = dir / "output";
  WriteFile(in, input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), ReadFile(out)};
}

std::string UrlEncode(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The body of a response sent with Transfer-Encoding: chunked.
std::string Dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t n = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (n == 0) break;
    out.append(body, eol + 2, n);
    pos = eol + 2 + n + 2;
  }
  return out;
}

// The JSON answer of a GET on Prometheus's API, or nothing.
std::optional<json> ApiGet(int port, const std::string& target) {
  auto res = Request(port, "GET", target);
  if (!res || res->status != 200) return std::nullopt;
  const std::string body =
      res->Header("transfer-encoding") == "chunked" ? Dechunk(res->body) : res->body;
  auto doc = testing_support::ParseJson(body);
  if (!doc || doc->value("status", "") != "success") return std::nullopt;
  return doc;
}

// An instant query's vector: one entry per series.
struct Series {
  std::map<std::string, std::string> labels;
  std::string value;
};

std::optional<std::vector<Series>> Query(int port, const std::string& promql) {
  auto doc = ApiGet(port, "/api/v1/query?query=" + UrlEncode(promql));
  if (!doc) return std::nullopt;
  const json& data = doc->at("data");
  std::vector<Series> out;
  if (data.value("resultType", "") == "scalar") {
    out.push_back({{}, data.at("result").at(1).get<std::string>()});
    return out;
  }
  for (const json& r : data.at("result")) {
    Series s;
    for (const auto& [k, v] : r.at("metric").items()) s.labels[k] = v.get<std::string>();
    s.value = r.at("value").at(1).get<std::string>();
    out.push_back(std::move(s));
  }
  return out;
}

// "key value" lines of a statistics file.
std::map<std::string, std::string> KeyValues(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string key, value;
  while (in >> key >> value) out[key] = value;
  return out;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// All four io.max limits of web's one device (8:0, sda on the fixture
// host's /sys/dev/block).
constexpr const char* kIoLimits = "8:0 rbps=104857600 wbps=52428800 riops=1000 wiops=500\n";

// Corvid on a fixture host with web (complete, with I/O limits) and db
// (without io.stat), every optional group on, scraped every second by a Prometheus that loads
// the shipped rules.
class PrometheusE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Executable(kPrometheus)) GTEST_SKIP() << kPrometheus << " is not installed";
    // Each container's init: PID 1 of its own PID namespace, web's in a
    // network namespace of its own, with a veth pair inside that has sent a
    // few datagrams, and a root on a tmpfs of its own; db shares corvid's
    // network namespace and root.
    std::string why;
    if (!webInit_.Start(why) || !dbInit_.Start(why)) GTEST_SKIP() << why;
    WriteFile(dir_.path() / "batch",
              "link add a0 type veth peer name b0\n"
              "addr add 169.254.99.1/24 dev a0\n"
              "link set a0 up\n"
              "link set b0 up\n"
              "neigh add 169.254.99.2 lladdr 02:00:00:00:00:02 dev a0 nud permanent\n");
    ASSERT_EQ(webInit_.InNet("ip -batch " + (dir_.path() / "batch").string()), 0);
    ASSERT_EQ(webInit_.InNet("bash -c 'for i in 1 2 3; do echo x > /dev/udp/169.254.99.2/9; done'"),
              0);
    auto web = FullFiles(0);
    web["cgroup.procs"] = std::to_string(webInit_.Pid()) + "\n";
    web["cgroup.events"] = "populated 1\nfrozen 0\n";
    web["io.max"] = kIoLimits;
    host_.AddContainer("web", web);
    auto db = FullFiles(1);
    db.erase("io.stat");
    db["cgroup.procs"] = std::to_string(dbInit_.Pid()) + "\n";
    db["cgroup.events"] = "populated 1\nfrozen 1\n";  // lxc-freeze db
    host_.AddContainer("db", db);
    host_.SetListing("web\ndb\n");
    // The lxcpath defines both, a stopped one that is not started at boot and
    // a stopped one that should have been: mail is down.
    const fs::path lxcpath = dir_.path() / "lxc";
    WriteFile(lxcpath / "web/config", "lxc.start.auto = 1\n");
    WriteFile(lxcpath / "db/config", "lxc.net.0.type = none\n");
    WriteFile(lxcpath / "old/config", "lxc.start.auto = 0\n");
    WriteFile(lxcpath / "mail/config", "lxc.start.auto = 1\n");
    corvid_.emplace(Options{.args = {"--enable-default-prom-reg"},
                            .extraConfig = "lxc_paths: ['" + lxcpath.string() +
                                           "']\n"
                                           "collectors: {limits: true, events: true, pressure: "
                                           "true, self: true, state: true, network: true, "
                                           "filesystem: true, io_devices: true}\n",
                            .host = &host_});
    ASSERT_TRUE(corvid_->WaitReady()) << corvid_->Stderr();

    const fs::path config = dir_.path() / "prometheus.yml";
    WriteFile(config,
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "rule_files:\n"
              "  - " +
                  (SourceDir() / "contrib/prometheus/corvid-rules.yml").string() +
                  "\n"
                  "scrape_configs:\n"
                  "  - job_name: corvid\n"
                  "    static_configs:\n"
                  "      - targets: ['127.0.0.1:" +
                  std::to_string(corvid_->Port()) + "']\n");
    prometheus_.emplace(
        std::vector<std::string>{kPrometheus, "--config.file=" + config.string(),
                                 "--storage.tsdb.path=" + (dir_.path() / "data").string(),
                                 "--web.listen-address=127.0.0.1:0"},
        dir_.path() / "prometheus.out", dir_.path() / "prometheus.err");
    // Told port 0, it takes a free one and does not say which.
    promPort_ = ListeningPort(prometheus_->Pid());
    ASSERT_NE(promPort_, 0) << PrometheusLog();
    ASSERT_TRUE(WaitFor([this] {
      auto res = Request(promPort_, "GET", "/-/ready");
      return res && res->status == 200;
    })) << PrometheusLog();
  }

  void TearDown() override {
    // Prometheus first, so it does not log failed scrapes of a stopped corvid.
    prometheus_.reset();
    corvid_.reset();
  }

  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::seconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      if (prometheus_ && !prometheus_->Running()) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Waits until Prometheus has stored `scrapes` successful scrapes of corvid.
  bool WaitForScrapes(int scrapes) {
    const std::string q = "count_over_time(up{job=\"corvid\"}[5m]) >= " + std::to_string(scrapes);
    return WaitFor([&] {
      auto r = Query(promPort_, q);
      return r && !r->empty();
    });
  }

  std::string PrometheusLog() const { return ReadFile(dir_.path() / "prometheus.err"); }

  std::string Instance() const { return "127.0.0.1:" + std::to_string(corvid_->Port()); }

  TempDir dir_;
  NamespacedInit webInit_{{.ownNet = true, .rootMiB = 16}};
  NamespacedInit dbInit_{{.ownNet = false, .rootMiB = 0}};
  Host host_;
  std::optional<Exporter> corvid_;
  std::optional<ChildProcess> prometheus_;
  int promPort_ = 0;
};

TEST_F(PrometheusE2E, StoresTheFixturesSeriesAndValues) {
  ASSERT_TRUE(WaitForScrapes(1)) << PrometheusLog();

  auto up = Query(promPort_, "up");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->size(), 1u);
  EXPECT_EQ((*up)[0].labels["job"], "corvid");
  EXPECT_EQ((*up)[0].labels["instance"], Instance());
  EXPECT_EQ((*up)[0].value, "1");

  auto status = Query(promPort_, "exporter_status");
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].value, "1");

  // Every line of each container's memory.stat is one series whose type is
  // the kernel's key and whose value is the file's number.
  auto mem = Query(promPort_, "lxc_mem_usage");
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->size(), 2u * 53);
  std::map<std::pair<std::string, std::string>, std::string> got;
  for (auto& s : *mem) {
    EXPECT_EQ(s.labels["job"], "corvid");
    EXPECT_EQ(s.labels["instance"], Instance());
    EXPECT_EQ(s.labels.size(), 5u) << "labels: __name__, job, instance, name, type";
    got[{s.labels["name"], s.labels["type"]}] = s.value;
  }
  const std::pair<std::string, int> containers[] = {{"web", 0}, {"db", 1}};
  for (const auto& [name, seed] : containers) {
    const auto want = KeyValues(RealisticFiles(seed).at("memory.stat"));
    ASSERT_EQ(want.size(), 53u);
    for (const auto& [type, value] : want) {
      auto it = got.find({name, type});
      if (it == got.end()) {
        ADD_FAILURE() << "no lxc_mem_usage{name=\"" << name << "\",type=\"" << type << "\"}";
        continue;
      }
      EXPECT_EQ(std::stod(it->second), std::stod(value)) << name << " " << type;
    }
  }

  auto cpu = Query(promPort_, "lxc_cpu_usage{type=\"usage\"}");
  ASSERT_TRUE(cpu);
  std::map<std::string, std::string> usage;
  for (auto& s : *cpu) usage[s.labels["name"]] = s.value;
  EXPECT_EQ(usage, (std::map<std::string, std::string>{{"db", "1235567"}, {"web", "1234567"}}));

  // db has no io.stat: its I/O series are missing, web's are there.
  auto io = Query(promPort_, "count by (name) (lxc_io_usage)");
  ASSERT_TRUE(io);
  ASSERT_EQ(io->size(), 1u);
  EXPECT_EQ((*io)[0].labels["name"], "web");
  EXPECT_EQ((*io)[0].value, "6");

  // The state of every defined container, web's root and network.
  const std::pair<std::string, std::map<std::string, std::string>> stored[] = {
      {"lxc_container_running", {{"db", "1"}, {"mail", "0"}, {"old", "0"}, {"web", "1"}}},
      {"lxc_container_autostart", {{"db", "0"}, {"mail", "1"}, {"old", "0"}, {"web", "1"}}},
      {"lxc_container_frozen", {{"db", "1"}, {"web", "0"}}},
      {"lxc_filesystem_size_bytes", {{"web", std::to_string(16 << 20)}}},
      {"count by (name) (lxc_network_transmit_packets_total)", {{"web", "2"}}},
  };
  for (const auto& [query, want] : stored) {
    auto got = Query(promPort_, query);
    ASSERT_TRUE(got) << query;
    std::map<std::string, std::string> values;
    for (auto& s : *got) values[s.labels["name"]] = s.value;
    EXPECT_EQ(values, want) << query;
  }
}

TEST_F(PrometheusE2E, ShippedRulesEvaluateAndFlagTheFixturesProblems) {
  ASSERT_TRUE(WaitForScrapes(2)) << PrometheusLog();

  // Every rule loaded and evaluates without error on corvid's series.
  std::optional<json> rules;
  ASSERT_TRUE(WaitFor([&] {
    rules = ApiGet(promPort_, "/api/v1/rules");
    if (!rules || rules->at("/data/groups"_json_pointer).empty()) return false;
    for (const json& r : rules->at("/data/groups/0/rules"_json_pointer)) {
      // not yet evaluated
      if (r.value("lastEvaluation", "").rfind("0001-", 0) == 0) return false;
    }
    return true;
  })) << PrometheusLog();
  const json& groups = rules->at("/data/groups"_json_pointer);
  ASSERT_EQ(groups.size(), 1u);
  size_t count = 0;
  for (const json& r : groups.at(0).at("rules")) {
    ++count;
    EXPECT_EQ(r.value("health", ""), "ok")
        << r.value("name", "") << ": " << r.value("lastError", "");
  }
  EXPECT_EQ(count, 23u);

  // db has CPU but no I/O series, and 1001 dying descendants (web has 1):
  // those two alerts are pending, and corvid's own report says its io
  // collector fails (for db's io.stat); no other alert.
  // mail is set to start with the host and does not run: LxcContainerDown
  // is pending too.
  const std::set<std::string> want = {
      "LxcContainerDown/mail/pending", "LxcContainerIoStatsMissing/db/pending",
      "LxcContainerManyDyingDescendants/db/pending", "LxcExporterCollectorFailing//pending"};
  std::set<std::string> alerts;
  WaitFor([&] {
    auto doc = ApiGet(promPort_, "/api/v1/alerts");
    if (!doc) return false;
    alerts.clear();
    for (const json& a : doc->at("/data/alerts"_json_pointer)) {
      const std::string name = a.value("/labels/alertname"_json_pointer, "");
      alerts.insert(name + "/" + a.value("/labels/name"_json_pointer, "") + "/" +
                    a.value("state", ""));
      if (name == "LxcExporterCollectorFailing") {
        EXPECT_EQ(a.value("/labels/collector"_json_pointer, ""), "io");
      }
    }
    return alerts == want;
  });
  EXPECT_EQ(alerts, want) << PrometheusLog();
}

TEST_F(PrometheusE2E, DashboardQueriesShowData) {
  auto dash =
      testing_support::ParseJson(ReadFile(SourceDir() / "contrib/grafana/corvid-dashboard.json"));
  ASSERT_TRUE(dash);
  // rate() needs two samples in its window.
  ASSERT_TRUE(WaitForScrapes(3)) << PrometheusLog();

  const auto expand = [](std::string q) {
    for (const char* var : {"$job", "$instance", "$container"}) q = Replace(q, var, ".*");
    return q;
  };
  // Families whose panels are drawn ahead of the collectors that will serve
  // them: their queries must parse, and the families must really be absent
  // from corvid's answer, so that the first build that serves one fails
  // here until it leaves this list and its panels show the fixture's data.
  const std::vector<std::string> awaited = {};
  for (const std::string& family : awaited) {
    auto served = Query(promPort_, "{__name__=~\"" + family + ".*\"}");
    ASSERT_TRUE(served);
    EXPECT_TRUE(served->empty()) << "corvid serves " << family << " now: drop it from the list";
  }
  size_t queries = 0;
  for (const json& panel : dash->at("panels")) {
    const std::string title = panel.value("title", "");
    for (const json& target : panel.value("targets", json::array())) {
      const std::string expr = expand(target.value("expr", ""));
      ++queries;
      auto result = Query(promPort_, expr);
      ASSERT_TRUE(result) << title << ": query failed: " << expr;
      const bool ahead = std::any_of(awaited.begin(), awaited.end(), [&](const std::string& f) {
        return expr.find(f) != std::string::npos;
      });
      if (ahead) continue;
      EXPECT_FALSE(result->empty()) << title << ": no data for " << expr;
    }
  }
  EXPECT_GE(queries, 15u);

  // The template variables list what the fixture has: label_values(m, l) is
  // Grafana's call of the label values API.
  std::map<std::string, std::set<std::string>> want = {
      {"job", {"corvid"}}, {"instance", {Instance()}}, {"container", {"db", "web"}}};
  for (const json& var : dash->at("/templating/list"_json_pointer)) {
    if (var.value("type", "") != "query") continue;
    const std::string q = var.value("/query/query"_json_pointer, "");
    const size_t open = q.find('('), comma = q.rfind(','), close = q.rfind(')');
    ASSERT_EQ(q.rfind("label_values(", 0), 0u) << q;
    const std::string match = expand(q.substr(open + 1, comma - open - 1));
    std::string label = q.substr(comma + 1, close - comma - 1);
    label.erase(0, label.find_first_not_of(' '));
    auto doc = ApiGet(promPort_, "/api/v1/label/" + label + "/values?match[]=" + UrlEncode(match));
    ASSERT_TRUE(doc) << q;
    std::set<std::string> values;
    for (const json& v : doc->at("data")) values.insert(v.get<std::string>());
    EXPECT_EQ(values, want[var.value("name", "")]) << q;
  }
}

// promtool's lint of a full scrape, the optional process and runtime families
// included. The names and types are corvid's own and stay; docs/metrics.md
// explains what this reports.
TEST(PromtoolE2E, CheckMetricsReportsNoProblem) {
  if (!Executable(kPromtool)) GTEST_SKIP() << kPromtool << " is not installed";
  Host host;
  auto web = FullFiles(0);
  web["io.max"] = kIoLimits;
  host.AddContainer("web", web);
  host.AddContainer("db", FullFiles(1));
  host.SetListing("web db\n");
  Exporter ex({.args = {"--enable-default-prom-reg"},
               .extraConfig =
                   "collectors: {limits: true, events: true, pressure: true, self: true, "
                   "io_devices: true}\n",
               .host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The scrape holds every family, the optional groups' too, so the lint
  // sees all of them.
  for (const char* family :
       {"exporter_status", "lxc_cgroup_info", "lxc_cpu_usage", "lxc_io_usage", "lxc_mem_usage",
        "process_cpu_seconds_total", "runtime_build_info", "lxc_memory_usage_bytes",
        "lxc_memory_limit_bytes", "lxc_cpu_limit_cores", "lxc_pids_limit",
        "lxc_memory_events_total", "lxc_pressure_cpu_waiting_seconds_total",
        "lxc_pressure_io_stalled_seconds_total", "lxc_io_device_read_bytes_total",
        "lxc_io_device_discards_total", "lxc_io_limit_read_bytes_per_second",
        "lxc_io_limit_write_ios_per_second"}) {
    EXPECT_THAT(res->body, ::testing::HasSubstr(std::string("# TYPE ") + family + " "));
  }

  TempDir dir;
  const auto [status, output] =
      RunWithInput({kPromtool, "check", "metrics"}, res->body, dir.path());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "");

  // The lint does look: a counter without its suffix is reported.
  const auto [badStatus, badOutput] =
      RunWithInput({kPromtool, "check", "metrics"},
                   "# HELP x_seconds x\n# TYPE x_seconds counter\nx_seconds 1\n", dir.path());
  EXPECT_NE(badStatus, 0);
  EXPECT_THAT(badOutput, ::testing::HasSubstr("_total"));
}

// Prometheus scrapes corvid over TLS with a client certificate and basic
// authentication, configured as docs/web-configuration.md shows: scheme https, tls_config
// and basic_auth. corvid holds a bcrypt hash of the password, as htpasswd
// -nBC makes it.
TEST(PrometheusTlsE2E, ScrapesOverTlsWithBasicAuth) {
  if (!Executable(kPrometheus)) GTEST_SKIP() << kPrometheus << " is not installed";
  TempDir dir;
  const fs::path certs = dir.path() / "certs";
  fs::create_directories(certs);
  ASSERT_TRUE(testcerts::MakeAll(certs));
  const std::string hash = corvid::testing_support::Bcrypt("scrape-pass", 4, "$2y$");

  Host host;
  host.AddContainer("web", RealisticFiles(0));
  host.AddContainer("db", RealisticFiles(1));
  host.SetListing("web\ndb\n");
  WriteFile(dir.path() / "web.yml",
            "tls_server_config:\n"
            "  cert_file: certs/server.crt\n"
            "  key_file: certs/server.key\n"
            "  client_ca_file: certs/ca.crt\n"
            "  client_auth_type: RequireAndVerifyClientCert\n"
            "basic_auth_users:\n"
            "  prometheus: " +
                hash + "\n");
  Exporter corvid(
      Options{.config = "port: 0\nlog:\n  log_path: " + (dir.path() / "corvid.log").string() +
                        "\nweb:\n  config_file: " + (dir.path() / "web.yml").string() + "\n",
              .host = &host});
  ASSERT_TRUE(corvid.WaitReady()) << corvid.Stderr();
  const int port = corvid.Port();

  WriteFile(dir.path() / "password", "scrape-pass\n");
  WriteFile(dir.path() / "prometheus.yml",
            "global:\n"
            "  scrape_interval: 1s\n"
            "  scrape_timeout: 1s\n"
            "scrape_configs:\n"
            "  - job_name: corvid\n"
            "    scheme: https\n"
            "    tls_config:\n"
            "      ca_file: " +
                (certs / "ca.crt").string() +
                "\n"
                "      cert_file: " +
                (certs / "client.crt").string() +
                "\n"
                "      key_file: " +
                (certs / "client.key").string() +
                "\n"
                "    basic_auth:\n"
                "      username: prometheus\n"
                "      password_file: " +
                (dir.path() / "password").string() +
                "\n"
                "    static_configs:\n"
                "      - targets: ['127.0.0.1:" +
                std::to_string(port) + "']\n");
  ChildProcess prometheus(
      {kPrometheus, "--config.file=" + (dir.path() / "prometheus.yml").string(),
       "--storage.tsdb.path=" + (dir.path() / "data").string(), "--web.listen-address=127.0.0.1:0"},
      dir.path() / "prometheus.out", dir.path() / "prometheus.err");
  const int promPort = ListeningPort(prometheus.Pid());
  ASSERT_NE(promPort, 0) << ReadFile(dir.path() / "prometheus.err");

  // Up, with the containers' series stored.
  std::optional<std::vector<Series>> up, mem;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && prometheus.Running()) {
    up = Query(promPort, "up{job=\"corvid\"}");
    mem = Query(promPort, "lxc_mem_usage{type=\"anon\"}");
    if (up && up->size() == 1 && mem && mem->size() == 2) break;
    std::this_thread::sleep_for(200ms);
  }
  const std::string log = ReadFile(dir.path() / "prometheus.err");
  ASSERT_TRUE(up && up->size() == 1) << log;
  EXPECT_EQ((*up)[0].value, "1") << log;
  ASSERT_TRUE(mem) << log;
  std::set<std::string> names;
  for (auto& s : *mem) names.insert(s.labels["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"db", "web"}));
  auto status = Query(promPort, "exporter_status");
  ASSERT_TRUE(status && status->size() == 1);
  EXPECT_EQ((*status)[0].value, "1");
  auto cpu = Query(promPort, "count(lxc_cpu_usage)");
  ASSERT_TRUE(cpu && cpu->size() == 1);
  EXPECT_EQ((*cpu)[0].value, "18");
  prometheus.Stop();
}

}  // namespace
}  // namespace corvid::e2e
