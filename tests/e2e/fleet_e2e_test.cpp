// A site of two LXC hosts as Prometheus sees it at scale: two corvid
// instances stand for two hosts (127.0.0.2 plain, 127.0.0.3 behind TLS and
// basic authentication, each with its own fixture tree), a Prometheus in
// agent mode finds them through file_sd and remote-writes what it scrapes,
// labelled with its site, to a central Prometheus that runs the remote-write
// receiver. The checks ask the central server with `promtool query`, as an
// operator would. The "Many hosts" section of docs/operations.md shows the agent and
// central configurations in this shape, with host names for the addresses.
//
// Skipped when the prometheus package is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/prometheus_process.h"
#include "tests/pkg/web/test_certs.h"
#include "tests/support/bcrypt.h"
#include "tests/support/json.h"

namespace corvid::e2e {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";
constexpr const char* kSite = "lab-a";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

struct Series {
  std::map<std::string, std::string> labels;
  std::string value;
};

// Prints series the way a reader of the test log wants them: name{labels} value.
std::string Show(const std::vector<Series>& v) {
  std::string out;
  for (const Series& s : v) {
    std::string labels;
    for (const auto& [k, val] : s.labels) {
      if (k == "__name__") continue;
      labels += (labels.empty() ? "" : ",") + k + "=\"" + val + "\"";
    }
    auto name = s.labels.find("__name__");
    out += (name == s.labels.end() ? "" : name->second) + "{" + labels + "} " + s.value + "\n";
  }
  return out;
}

// A site's agent, its central store and two hosts.
class FleetE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Executable(kPrometheus) || !Executable(kPromtool)) {
      GTEST_SKIP() << kPrometheus << " or " << kPromtool
                   << " is not installed (Debian package prometheus)";
    }
    const fs::path certs = dir_.path() / "certs";
    fs::create_directories(certs);
    ASSERT_TRUE(testcerts::MakeCA(certs) &&
                testcerts::MakeSigned(certs, "server", "lxc-host-b", true, "127.0.0.3"));
    const std::string hash = corvid::testing_support::Bcrypt("site-agent-pass", 4, "$2y$");
    WriteFile(dir_.path() / "password", "site-agent-pass\n");

    // Host A: two containers, plain HTTP on 127.0.0.2.
    hostA_.AddContainer("web", RealisticFiles(0));
    hostA_.AddContainer("db", RealisticFiles(1));
    hostA_.SetListing("web\ndb\n");
    a_.emplace(Options{.config = "address: 127.0.0.2\nport: 0\nlog:\n  log_path: " +
                                 (dir_.path() / "a.log").string() + "\n",
                       .host = &hostA_});
    // Host B: one container, TLS and basic authentication on 127.0.0.3.
    hostB_.AddContainer("cache", RealisticFiles(2));
    hostB_.SetListing("cache\n");
    WriteFile(dir_.path() / "web-b.yml",
              "tls_server_config:\n"
              "  cert_file: certs/server.crt\n"
              "  key_file: certs/server.key\n"
              "basic_auth_users:\n"
              "  site-agent: " +
                  hash + "\n");
    b_.emplace(Options{.config = "address: 127.0.0.3\nport: 0\nlog:\n  log_path: " +
                                 (dir_.path() / "b.log").string() + "\nweb:\n  config_file: " +
                                 (dir_.path() / "web-b.yml").string() + "\n",
                       .host = &hostB_});
    ASSERT_TRUE(a_->WaitReady()) << a_->Stderr();
    ASSERT_TRUE(b_->WaitReady()) << b_->Stderr();
    instanceA_ = "127.0.0.2:" + std::to_string(a_->Port());
    instanceB_ = "127.0.0.3:" + std::to_string(b_->Port());

    // The central store: no scrapes of its own, only what agents write.
    WriteFile(dir_.path() / "central.yml",
              "global:\n"
              "  evaluation_interval: 15s\n");
    central_.emplace(
        std::vector<std::string>{
            kPrometheus, "--config.file=" + (dir_.path() / "central.yml").string(),
            "--storage.tsdb.path=" + (dir_.path() / "central").string(),
            "--web.listen-address=127.0.0.1:0", "--web.enable-remote-write-receiver"},
        dir_.path() / "central.log");
    centralPort_ = ListeningPort(central_->Pid());
    ASSERT_TRUE(WaitReady(*central_, centralPort_)) << ReadFile(dir_.path() / "central.log");

    // The site's agent: targets from a file, one of them over https.
    fs::create_directories(dir_.path() / "targets");
    WriteFile(dir_.path() / "targets/lxc-hosts.yml", "- targets: ['" + instanceA_ +
                                                         "']\n"
                                                         "- targets: ['" +
                                                         instanceB_ +
                                                         "']\n"
                                                         "  labels:\n"
                                                         "    __scheme__: https\n");
    WriteFile(dir_.path() / "agent.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  external_labels:\n"
              "    site: " +
                  std::string(kSite) +
                  "\n"
                  "scrape_configs:\n"
                  "  - job_name: corvid\n"
                  "    file_sd_configs:\n"
                  "      - files: ['" +
                  (dir_.path() / "targets/*.yml").string() +
                  "']\n"
                  "    tls_config:\n"
                  "      ca_file: " +
                  (certs / "ca.crt").string() +
                  "\n"
                  "    basic_auth:\n"
                  "      username: site-agent\n"
                  "      password_file: " +
                  (dir_.path() / "password").string() +
                  "\n"
                  "remote_write:\n"
                  "  - url: http://127.0.0.1:" +
                  std::to_string(centralPort_) +
                  "/api/v1/write\n"
                  "    queue_config:\n"
                  "      batch_send_deadline: 1s\n");
    agent_.emplace(
        std::vector<std::string>{kPrometheus, "--enable-feature=agent",
                                 "--config.file=" + (dir_.path() / "agent.yml").string(),
                                 "--storage.agent.path=" + (dir_.path() / "agent").string(),
                                 "--web.listen-address=127.0.0.1:0"},
        dir_.path() / "agent.log");
    agentPort_ = ListeningPort(agent_->Pid());
    ASSERT_TRUE(WaitReady(*agent_, agentPort_)) << AgentLog();
  }

  void TearDown() override {
    // The agent first, so it does not log failed scrapes of stopped hosts.
    agent_.reset();
    central_.reset();
    a_.reset();
    b_.reset();
  }

  static bool WaitReady(ChildProcess& p, int port) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && p.Running()) {
      auto res = Request(port, "GET", "/-/ready");
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // `promtool query instant` against the central server; nothing when it
  // fails.
  std::optional<std::vector<Series>> Query(const std::string& promql) {
    auto out = Output({kPromtool, "query", "instant", "-o", "json",
                       "http://127.0.0.1:" + std::to_string(centralPort_), promql},
                      dir_.path() / "query.json");
    if (!out) return std::nullopt;
    auto doc = testing_support::ParseJson(*out);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<Series> v;
    for (const nlohmann::json& r : *doc) {
      Series s;
      for (const auto& [k, val] : r.at("metric").items()) s.labels[k] = val.get<std::string>();
      s.value = r.at("value").at(1).get<std::string>();
      v.push_back(std::move(s));
    }
    return v;
  }

  // Polls `promql` on the central server until `done` holds for its answer,
  // for at most `timeout`; the last answer.
  template <typename Pred>
  std::vector<Series> QueryUntil(const std::string& promql, Pred done,
                                 std::chrono::seconds timeout = 60s) {
    std::vector<Series> last;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end && agent_->Running() && central_->Running()) {
      if (auto v = Query(promql)) {
        last = std::move(*v);
        if (done(last)) break;
      }
      std::this_thread::sleep_for(250ms);
    }
    return last;
  }

  // "instance" -> value of a vector, checking that every series carries the
  // site and the job.
  std::map<std::string, std::string> ByInstance(const std::vector<Series>& v) {
    std::map<std::string, std::string> out;
    for (const Series& s : v) {
      EXPECT_EQ(s.labels.count("site") ? s.labels.at("site") : "", kSite) << Show(v);
      EXPECT_EQ(s.labels.count("job") ? s.labels.at("job") : "", "corvid") << Show(v);
      out[s.labels.count("instance") ? s.labels.at("instance") : ""] = s.value;
    }
    return out;
  }

  std::string AgentLog() const { return ReadFile(dir_.path() / "agent.log"); }

  TempDir dir_;
  Host hostA_, hostB_;
  std::optional<Exporter> a_, b_;
  std::optional<ChildProcess> central_, agent_;
  std::string instanceA_, instanceB_;
  int centralPort_ = 0, agentPort_ = 0;
};

TEST_F(FleetE2E, BothHostsArriveCentrallyAndAStoppedHostShowsDown) {
  // Every lxc_* series of both hosts, 70 per container, with instance and
  // site.
  const std::map<std::string, std::string> wantCounts = {{instanceA_, "140"}, {instanceB_, "70"}};
  const std::string countQuery = "count by (instance, job, site) ({__name__=~\"lxc_.+\"})";
  auto counts = QueryUntil(countQuery, [&](const std::vector<Series>& v) {
    std::map<std::string, std::string> got;
    for (const Series& s : v)
      got[s.labels.count("instance") ? s.labels.at("instance") : ""] = s.value;
    return got == wantCounts;
  });
  std::cout << "central> " << countQuery << "\n" << Show(counts);
  EXPECT_EQ(ByInstance(counts), wantCounts) << AgentLog();

  // The values are the hosts' own: each container's CPU usage, by host.
  auto usage = Query("lxc_cpu_usage{type=\"usage\"}");
  ASSERT_TRUE(usage);
  std::cout << "central> lxc_cpu_usage{type=\"usage\"}\n" << Show(*usage);
  std::set<std::string> got;
  for (const Series& s : *usage) {
    EXPECT_EQ(s.labels.at("site"), kSite);
    got.insert(s.labels.at("instance") + " " + s.labels.at("name") + " " + s.value);
  }
  EXPECT_EQ(got, (std::set<std::string>{instanceA_ + " web 1234567", instanceA_ + " db 1235567",
                                        instanceB_ + " cache 1236567"}));

  // up is 1 for both, with their labels.
  const std::map<std::string, std::string> bothUp = {{instanceA_, "1"}, {instanceB_, "1"}};
  auto up = QueryUntil("up", [&](const std::vector<Series>& v) {
    std::map<std::string, std::string> m;
    for (const Series& s : v)
      m[s.labels.count("instance") ? s.labels.at("instance") : ""] = s.value;
    return m == bothUp;
  });
  std::cout << "central> up\n" << Show(up);
  EXPECT_EQ(ByInstance(up), bothUp) << AgentLog();

  // Host A stops: up == 0 for A only, while B stays up.
  a_.reset();
  auto down = QueryUntil("up == 0", [&](const std::vector<Series>& v) { return !v.empty(); });
  std::cout << "central> up == 0 (after stopping " << instanceA_ << ")\n" << Show(down);
  EXPECT_EQ(ByInstance(down), (std::map<std::string, std::string>{{instanceA_, "0"}}))
      << AgentLog();
  auto stillUp = Query("up == 1");
  ASSERT_TRUE(stillUp);
  std::cout << "central> up == 1\n" << Show(*stillUp);
  EXPECT_EQ(ByInstance(*stillUp), (std::map<std::string, std::string>{{instanceB_, "1"}}));
}

}  // namespace
}  // namespace corvid::e2e
