// The Prometheus of this machine scrapes corvid as it comes and with native
// histograms on; with them it asks for the delimited protobuf form first
// (its Accept header starts with application/vnd.google.protobuf). Each time
// it stores every series with the fixture's values. What other releases send
// is replayed against the handler in the ScraperHeaders unit test.
//
// Skipped when the prometheus package is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/e2e/prometheus_process.h"
#include "tests/support/json.h"

namespace corvid::e2e {
namespace {

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kPromtool = "/usr/bin/promtool";

// `promql` on the server at `port`, as "labels value" lines keyed by the
// label `key`; nothing when the query fails.
std::optional<std::map<std::string, std::string>> Query(int port, const std::string& promql,
                                                        const std::string& key,
                                                        const fs::path& dir) {
  auto out = Output({kPromtool, "query", "instant", "-o", "json",
                     "http://127.0.0.1:" + std::to_string(port), promql},
                    dir / "query.json");
  if (!out) return std::nullopt;
  auto doc = testing_support::ParseJson(*out);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::map<std::string, std::string> v;
  for (const nlohmann::json& r : *doc)
    v[r.at("metric").value(key, "")] = r.at("value").at(1).get<std::string>();
  return v;
}

TEST(PrometheusFormsE2E, TextAndProtobufAnswersAreStored) {
  if (::access(kPrometheus, X_OK) != 0 || ::access(kPromtool, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " or " << kPromtool
                 << " is not installed (Debian package prometheus)";
  }
  struct Case {
    const char* what;
    std::vector<std::string> flags;
  } cases[] = {
      {"text", {}},
      {"protobuf", {"--enable-feature=native-histograms"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Host host;
    host.AddContainer("web", RealisticFiles(0));
    host.AddContainer("db", RealisticFiles(1));
    host.SetListing("web\ndb\n");
    Exporter corvid({.host = &host});
    ASSERT_TRUE(corvid.WaitReady()) << corvid.Stderr();

    WriteFile(dir.path() / "prometheus.yml",
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "scrape_configs:\n"
              "  - job_name: corvid\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(corvid.Port()) + "']\n");
    std::vector<std::string> argv = {kPrometheus,
                                     "--config.file=" + (dir.path() / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir.path() / "data").string(),
                                     "--web.listen-address=127.0.0.1:0"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    ChildProcess prometheus(argv, dir.path() / "prometheus.log");
    const int port = ListeningPort(prometheus.Pid());

    // Every sample of the answer (70 per container and exporter_status) is
    // taken, and the values are the fixture's.
    const std::map<std::string, std::string> wantScraped = {{"corvid", "141"}};
    std::optional<std::map<std::string, std::string>> scraped;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end && prometheus.Running()) {
      scraped = Query(port, "scrape_samples_scraped", "job", dir.path());
      if (scraped == wantScraped) break;
      std::this_thread::sleep_for(200ms);
    }
    const std::string log = ReadFile(dir.path() / "prometheus.log");
    EXPECT_EQ(scraped, wantScraped) << log;
    EXPECT_EQ(Query(port, "up", "job", dir.path()),
              (std::map<std::string, std::string>{{"corvid", "1"}}));
    EXPECT_EQ(Query(port, "lxc_cpu_usage{type=\"usage\"}", "name", dir.path()),
              (std::map<std::string, std::string>{{"db", "1235567"}, {"web", "1234567"}}));
    EXPECT_EQ(Query(port, "count(lxc_mem_usage)", "", dir.path()),
              (std::map<std::string, std::string>{{"", "106"}}));
  }
}

}  // namespace
}  // namespace corvid::e2e
