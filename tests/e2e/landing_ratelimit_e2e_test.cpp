// The landing page, the icon and the rate limit of the metrics path, as a
// browser and a scraper meet them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/e2e/harness.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;

TEST(LandingE2E, PageLinksToTheMetricsPathAndTheIconIsServed) {
  TempDir dir;
  Exporter ex({.config = "port: 0\nmetricsPath: /lxc?a=1&b=\"2\"\nlog:\n  log_path: " +
                         (dir.path() / "corvid.log").string() + "\n"});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const int port = ex.Port();
  for (const char* target : {"/", "/?x=1"}) {
    auto page = Request(port, "GET", target);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("content-type"), "text/html; charset=UTF-8");
    EXPECT_THAT(page->body, HasSubstr("<title>corvid</title>"));
    EXPECT_THAT(page->body, HasSubstr("<a href=\"/lxc?a=1&b=\"2\"\">Metrics</a>"));
    EXPECT_THAT(page->body, HasSubstr("Version: 1.0.0"));
  }
  auto missing = Request(port, "GET", "/index.html");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  auto icon = Request(port, "GET", "/favicon.ico");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->Header("content-type"), "image/x-icon");
  ASSERT_EQ(icon->body.size(), 4286u);
  EXPECT_EQ(icon->body.substr(0, 6), std::string("\0\0\1\0\1\0", 6));
}

TEST(RateLimitE2E, ABurstPassesThenScrapesAreRefusedUntilTheNextTick) {
  TempDir dir;
  Exporter ex(
      {.args = {"--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1s"},
       .config = "port: 0\nlog:\n  log_path: " + (dir.path() / "corvid.log").string() + "\n"});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const int port = ex.Port();
  const auto burstStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    auto res = Request(port, "GET", "/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << i;
  }
  auto refused = Request(port, "GET", "/metrics");
  ASSERT_TRUE(refused);
  // The burst must have fitted between two refills for this to hold.
  if (std::chrono::steady_clock::now() - burstStart < 900ms) {
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->Header("content-type"), "text/html");
    EXPECT_EQ(refused->body, "rate limited");
  }
  // The page and the icon take no token.
  EXPECT_EQ(Request(port, "GET", "/")->status, 200);
  EXPECT_EQ(Request(port, "GET", "/favicon.ico")->status, 200);

  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(Request(port, "GET", "/metrics")->status, 200);

  // Every served scrape ran the four container collectors; refused ones none.
  const std::string logPath = (dir.path() / "corvid.log").string();
  ASSERT_TRUE(WaitForFileText(logPath, "No container found"));
  std::this_thread::sleep_for(100ms);
  const std::string log = ReadFile(logPath);
  const size_t served = 4 + (refused->status == 200 ? 1 : 0);
  EXPECT_EQ(LinesWith(log, "No container found").size(), 4 * served);
  EXPECT_THAT(log, HasSubstr("ratelimit middleware init\n"));
  // The debug line ends in a line feed of its own, which leaves an empty line.
  EXPECT_THAT(log, HasSubstr("ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 3\n\n"));
}

TEST(RateLimitE2E, ABucketThatCannotBeMadeLeavesTheMetricsPathUnlimited) {
  TempDir dir;
  Exporter ex(
      {.args = {"--use_ratelimit", "--rate_limit_size=0"},
       .config = "port: 0\nlog:\n  log_path: " + (dir.path() / "corvid.log").string() + "\n"});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Request(ex.Port(), "GET", "/metrics")->status, 200);
  EXPECT_THAT(ReadFile(dir.path() / "corvid.log"),
              HasSubstr("ratelimit middleware init error: limit must be greater than zero"));
}

}  // namespace
}  // namespace corvid::e2e
