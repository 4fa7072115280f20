/*
 * Follows the scrape deadline from the request header to the collectors. ScrapeDeadline is first
 * checked alone with a fixed time, then Registry::Gather is shown to pass a deadline on to its
 * sinks, and ServeMetrics to join the two. The last test holds one gathering open by a condition
 * variable while a second scrape waits behind it and runs out of time. Seen is the shared record,
 * filled by collectors under its mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/prom/http/handler.h"
#include "pkg/prom/http/scrape_timeout.h"
#include "tests/pkg/prom/http/serve_whole.h"
#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom::http {
namespace {

using namespace std::chrono_literals;
using testing::MakeCollector;
using utils::Clock;

// The margin is the smaller of half a second and a tenth of the announced time. For 10 a tenth
// would be 1 s, so 0.5 s is taken and 9.5 s remain; for 2 it is 0.2 s, leaving 1.8 s. Zero,
// negative, non-finite and unparsable values count as no announcement.
TEST(ScrapeDeadline, AnnouncedTimeLessAMarginElseThirtySeconds) {
  struct Case {
    const char* header;
    Clock::duration left;
  } cases[] = {
      {"", 30s},      {"10", 9500ms},  // the margin is at most half a second
      {"9.5", 9s},    {"2", 1800ms},   // and at most a tenth of the time
      {"0.5", 450ms}, {" 4 ", 3600ms},
      {"0", 30s},     {"-3", 30s},
      {"ten", 30s},   {"10s", 30s},
      {"nan", 30s},   {"inf", 30s},
      {"1e400", 30s}, {"1000000", 24h - 500ms},  // taken as a day at most
  };
  // Passing the same now to each call makes the differences exact, with no tolerance for time
  // spent in the test.
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    EXPECT_EQ(ScrapeDeadline(c.header, now) - now, c.left) << '"' << c.header << '"';
  }
}

// Records the deadline each collector run's sink carries.
struct Seen {
  std::mutex mu;
  std::vector<utils::Deadline> deadlines;
  void Add(const Sink& sink) {
    std::lock_guard lock(mu);
    deadlines.push_back(sink.Deadline());
  }
};

TEST(ScrapeDeadline, GatherHandsEveryCollectorTheCallersDeadline) {
  Seen seen;
  Registry reg;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(reg.Register(MakeCollector([&seen](Sink& sink) { seen.Add(sink); })));
  }
  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  ASSERT_EQ(seen.deadlines.size(), 4u);
  // A Gather called without a deadline must say so explicitly to the sinks.
  for (const auto d : seen.deadlines) EXPECT_EQ(d, utils::kNoDeadline);

  // Without this the second run would add to the first and the count would be 8.
  seen.deadlines.clear();
  const utils::Deadline deadline = Clock::now() + 7s;
  ASSERT_FALSE(reg.Gather(fams, deadline));
  ASSERT_EQ(seen.deadlines.size(), 4u);
  for (const auto d : seen.deadlines) EXPECT_EQ(d, deadline);
}

TEST(ScrapeDeadline, ServeMetricsSetsTheDeadlineFromTheHeader) {
  Seen seen;
  Registry reg;
  ASSERT_FALSE(reg.Register(MakeCollector([&seen](Sink& sink) { seen.Add(sink); })));
  ASSERT_FALSE(reg.Register(MakeCollector([&seen](Sink& sink) { seen.Add(sink); })));
  struct Case {
    std::vector<web::Header> headers;
    Clock::duration left;
  } cases[] = {
      {{}, 30s},
      {{{"X-Prometheus-Scrape-Timeout-Seconds", "3"}}, 2700ms},
      {{{"x-prometheus-scrape-timeout-seconds", "1"}}, 900ms},
  };
  for (const Case& c : cases) {
    seen.deadlines.clear();
    web::Request req;
    req.method = "GET";
    req.target = req.path = "/metrics";
    req.headers = c.headers;
    web::ResponseWriter w;
    // The handler reads the clock somewhere between before and after, so its deadline must lie
    // between those two times plus the expected remainder.
    const Clock::time_point before = Clock::now();
    ServeMetrics(reg, req, w);
    const Clock::time_point after = Clock::now();
    ASSERT_EQ(seen.deadlines.size(), 2u);
    for (const auto d : seen.deadlines) {
      EXPECT_GE(d, before + c.left);
      EXPECT_LE(d, after + c.left);
    }
  }
}

// A scrape that queued behind another's gathering and whose announced time
// runs out first is answered as a failed gathering, while that gathering
// still runs; the scrape that leads it is answered in full.
TEST(ScrapeDeadline, AScrapeQueuedPastItsDeadlineAnswers500) {
  static const Desc kUp("held_up", "a collector held until released", {});
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu: inside tells the test that the collector has started, held keeps
  // the collector from returning.
  bool inside = false, held = true;
  Registry reg;
  ASSERT_FALSE(reg.Register(MakeCollector([&](Sink& s) {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    // Waiting releases mu, which lets the test thread see inside and later clear held.
    cv.wait(lock, [&] { return !held; });
    s.Gauge(kUp, {}, 1);
  })));
  SharedGather shared(reg);
  const auto request = [](std::vector<web::Header> headers) {
    web::Request req;
    req.method = "GET";
    req.target = req.path = "/metrics";
    req.headers = std::move(headers);
    return req;
  };
  web::ResponseWriter first;
  std::thread leader([&] { ServeMetrics(shared, request({}), first); });
  {
    std::unique_lock lock(mu);
    // The late scrape may only start once the collector is running; otherwise it could lead the
    // gathering itself.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return inside; }));
  }
  web::ResponseWriter late;
  // 0.05 s less a tenth leaves 45 ms. The call runs on this thread while held is still true, so it
  // can only return by giving up its wait.
  ServeMetrics(shared, request({{"X-Prometheus-Scrape-Timeout-Seconds", "0.05"}}), late);
  EXPECT_EQ(late.Status(), 500);
  EXPECT_EQ(late.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(late.Body(),
            "An error has occurred while serving metrics:\n\n"
            "the scrape deadline passed while waiting for the gathering of another scrape\n");
  {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  // The leader writes first from its own thread, so the join has to come before first is read.
  leader.join();
  EXPECT_EQ(first.Status(), 200);
}

}  // namespace
}  // namespace corvid::prom::http
