/*
 * Checks the rate limit middleware in two ways: wrapped directly around a limiter, and installed
 * by SetupRateLimit from command line options. Each test calls setUp before it builds the
 * middleware, because setUp replaces the logger and parses the options that the middleware reports
 * and SetupRateLimit acts on. The handlers go to serve, which plays one GET of the metrics path
 * and returns what the client and the chain saw. The bucket lives on between serve calls, so the
 * number of requests in a test decides which are refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/server/ratelimit_middlware.h"
#include "pkg/flags/flags.h"
#include "pkg/logger/logger.h"

namespace corvid::server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Shared by the test and the writer: logger::Init takes the writer as a unique_ptr, so this is the
// test's way back to the logged lines.
struct Sink {
  std::vector<std::string> lines;
};

class SinkWriter : public logger::Writer {
 public:
  explicit SinkWriter(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  utils::Error Write(std::string_view line) override {
    // Stores a copy, since a string_view does not keep its characters alive after the call.
    sink_->lines.emplace_back(line);
    return {};
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Sends the log to a fresh sink at `level` and parses `args` as the command line.
std::shared_ptr<Sink> setUp(const std::vector<std::string>& args,
                            std::string_view level = "debug") {
  auto sink = std::make_shared<Sink>();
  logger::Init(std::make_unique<SinkWriter>(sink), level);
  const auto exit = flags::CommandLine().Parse("corvid", args);
  // EXPECT rather than ASSERT: an ASSERT returns without a value, which does not compile in this
  // function.
  EXPECT_FALSE(exit.has_value()) << "command line refused";
  return sink;
}

// The chain of the metrics path: middleware in order until one sets Error,
// then the metrics handler.
struct Outcome {
  int status = 0;
  std::string contentType;
  std::string body;
  std::string error;
  int laterMiddleware = 0;
  int metricsHandler = 0;
};

// The counting handler goes behind the given chain, so laterMiddleware stays 0 once a given
// handler sets Error. An empty chain still counts 1 there and reaches the metrics handler.
Outcome serve(const std::vector<HandlerFunc>& chain) {
  Outcome out;
  std::vector<HandlerFunc> handlers = chain;
  handlers.push_back([&out](Request&) { ++out.laterMiddleware; });
  web::Request httpReq;
  httpReq.method = "GET";
  httpReq.path = "/metrics";
  web::ResponseWriter w;
  Request req = NewRequest(httpReq, w, handlers);
  bool ended = false;
  for (const HandlerFunc& h : req.handlers) {
    h(req);
    if (req.Error) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ++out.metricsHandler;
    w.Write("metrics");
  }
  out.status = w.Status();
  out.contentType = std::string(w.GetHeader("Content-Type"));
  out.body = w.Body();
  out.error = req.Error.Message();
  return out;
}

TEST(RatelimitTest, EmptyBucketAnswers429AndEndsTheChain) {
  setUp({});
  // Requests one and two use up the bucket of 2. The interval of an hour is far longer than the
  // test, so three and four must both be refused.
  auto [limiter, err] = ratelimit::NewRateLimiter(1h, 2);
  ASSERT_FALSE(err);
  const std::vector<HandlerFunc> chain = {Ratelimit(limiter.get())};

  for (int i = 0; i < 2; ++i) {
    const Outcome ok = serve(chain);
    EXPECT_EQ(ok.status, 200) << "request " << i;
    EXPECT_EQ(ok.body, "metrics");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.laterMiddleware, 1);
    EXPECT_EQ(ok.metricsHandler, 1);
  }
  for (int i = 0; i < 2; ++i) {
    const Outcome refused = serve(chain);
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.contentType, "text/html");
    EXPECT_EQ(refused.body, "rate limited");
    EXPECT_EQ(refused.error, "rate limited");
    EXPECT_EQ(refused.laterMiddleware, 0);
    EXPECT_EQ(refused.metricsHandler, 0);
  }
}

TEST(RatelimitTest, LogsInitLinesWithOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::string wantDebug;
  };
  const Case cases[] = {
      {{}, "ratelimit middleware init rateLimitInterval: 1s, rateLimitSize: 100\n"},
      {{"--rate_limit_interval=1m30s", "--rate_limit_size=7"},
       "ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7\n"},
      {{"--rate_limit_interval=500ms", "--rate_limit_size=1"},
       "ratelimit middleware init rateLimitInterval: 500ms, rateLimitSize: 1\n"},
  };
  for (const auto& c : cases) {
    auto sink = setUp(c.args);
    // The pair 1h and 1 matches no case above, so values taken from the limiter instead of the
    // options would fail.
    auto [limiter, err] = ratelimit::NewRateLimiter(1h, 1);
    ASSERT_FALSE(err);
    Ratelimit(limiter.get());
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_THAT(sink->lines[0], HasSubstr("ratelimit middleware init"));
    // Both lines contain the same prefix; the missing option name is what tells the first from the
    // second.
    EXPECT_THAT(sink->lines[0], ::testing::Not(HasSubstr("rateLimitInterval")));
    EXPECT_THAT(sink->lines[1], HasSubstr(c.wantDebug));
  }
}

TEST(RatelimitTest, InfoLevelLogsOnlyTheFirstLine) {
  auto sink = setUp({}, "info");
  auto [limiter, err] = ratelimit::NewRateLimiter(1h, 1);
  ASSERT_FALSE(err);
  Ratelimit(limiter.get());
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], HasSubstr("ratelimit middleware init"));
}

TEST(SetupRateLimitTest, OffAddsNothingAndLogsNothing) {
  auto sink = setUp({"--rate_limit_size=0"});
  // Only the switch counts: without --use_ratelimit the size of 0 must not even cause an error
  // line.
  ASSERT_FALSE(UseRatelimit());
  std::vector<HandlerFunc> handlers;
  SetupRateLimit(handlers);
  EXPECT_THAT(handlers, IsEmpty());
  EXPECT_THAT(sink->lines, IsEmpty());
}

TEST(SetupRateLimitTest, OnLimitsTheMetricsPath) {
  auto sink = setUp({"--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1h"});
  EXPECT_TRUE(UseRatelimit());
  EXPECT_EQ(RateLimitSize(), 3);
  EXPECT_EQ(RateLimitInterval(), 1h);
  std::vector<HandlerFunc> handlers;
  SetupRateLimit(handlers);
  ASSERT_EQ(handlers.size(), 1u);
  // serve copies the handler vector each time, so the refusal of the fourth request also shows
  // that the copies share one bucket.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(handlers).status, 200) << "request " << i;
  EXPECT_EQ(serve(handlers).status, 429);
  ASSERT_EQ(sink->lines.size(), 2u);
  EXPECT_THAT(sink->lines[1],
              HasSubstr("ratelimit middleware init rateLimitInterval: 1h0m0s, rateLimitSize: 3\n"));
}

TEST(SetupRateLimitTest, BadBucketIsLoggedAndLeavesThePathUnlimited) {
  struct Case {
    std::vector<std::string> args;
    std::string wantError;
    std::string wantDebug;
  };
  const Case cases[] = {
      {{"--use_ratelimit", "--rate_limit_size=0", "--rate_limit_interval=0s"},
       "ratelimit middleware init error: limit must be greater than zero",
       "rateLimitInterval: 0s, rateLimitSize: 0\n"},
      {{"--use_ratelimit", "--rate_limit_size=5", "--rate_limit_interval=-1s"},
       "ratelimit middleware init error: invalid limit",
       "rateLimitInterval: -1s, rateLimitSize: 5\n"},
  };
  for (const auto& c : cases) {
    auto sink = setUp(c.args);
    std::vector<HandlerFunc> handlers;
    SetupRateLimit(handlers);
    EXPECT_THAT(handlers, IsEmpty());
    // The error comes first, and the two init lines still follow it although no handler is added.
    ASSERT_EQ(sink->lines.size(), 3u);
    EXPECT_THAT(sink->lines[0], HasSubstr(c.wantError));
    EXPECT_THAT(sink->lines[1], HasSubstr("ratelimit middleware init"));
    EXPECT_THAT(sink->lines[2], HasSubstr(c.wantDebug));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(handlers).status, 200);
  }
}

}  // namespace
}  // namespace corvid::server
