// The service as a scraper and an operator meet it: start-up, the metrics
// path over HTTP, redirects, graceful stop and listening failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/loopback.h"

namespace corvid::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts a real corvid process in each test, talks to it over loopback and compares answers,
// output, log and exit status with fixed texts. Tests of a running service call WaitReady first
// and then send requests to the port the Exporter reports; tests of a refused start go straight to
// Wait and read the exit status. Stop tests send a signal, wait for the exit and only then read
// the log. The constant below is the whole metrics answer when no containers are listed, so bodies
// can be compared byte for byte.
constexpr const char* kStatusFamily =
    "# HELP exporter_status exporter status\n# TYPE exporter_status gauge\nexporter_status 1\n";

TEST(ServiceE2E, ServesTheStatusMetricInTextFormat) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // Standard output is compared as a whole, so one more line printed before this point would fail
  // the test.
  EXPECT_EQ(ex.Stdout(), "Listening and serving corvid on [http://127.0.0.1:" +
                             std::to_string(ex.Port()) + "]\n");
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("content-type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(res->Header("content-encoding"), "");
  EXPECT_EQ(res->body, kStatusFamily);
}

TEST(ServiceE2E, NegotiatesCompression) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // With equal weights gzip wins over zstd, while a higher q value turns that round. A bare "*"
  // and a header that refuses everything both still get the plain body instead of an error.
  struct Case {
    const char* acceptEncoding;
    const char* encoding;
  } cases[] = {{"gzip", "gzip"},
               {"zstd", "zstd"},
               {"gzip, zstd", "gzip"},
               {"*", ""},
               {"zstd;q=1, gzip;q=0.5", "zstd"},
               {"identity;q=0, gzip;q=0", ""}};
  for (const auto& c : cases) {
    auto res = Request(ex.Port(), "GET", "/metrics", {{"Accept-Encoding", c.acceptEncoding}});
    // What corvid said and logged is what tells why an answer did not come.
    ASSERT_TRUE(res) << "no answer for Accept-Encoding: " << c.acceptEncoding << ": "
                     << RequestFailure() << "\nstderr:\n"
                     << ex.Stderr() << "\nlog:\n"
                     << ex.Log();
    EXPECT_EQ(res->Header("content-encoding"), c.encoding) << c.acceptEncoding;
    std::string body = res->body;
    // The expected encoding picks the decoder, so the body has to really be in that format and not
    // just be labelled with it.
    if (std::string(c.encoding) == "gzip") body = Gunzip(body);
    if (std::string(c.encoding) == "zstd") body = Unzstd(body);
    EXPECT_EQ(body, kStatusFamily) << c.acceptEncoding;
  }
}

TEST(ServiceE2E, ServesTheDelimitedProtocolBufferFormat) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // Both forms are acceptable to this client, and protobuf has to win by its weight of 0.7 against
  // 0.3 for text.
  auto res = Request(ex.Port(), "GET", "/metrics",
                     {{"Accept",
                       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                       "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Header("content-type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  // One family: varint length, then name (field 1) "exporter_status".
  ASSERT_GT(res->body.size(), 2u);
  // A varint fits in one byte only below 128, which holds for this short message. A longer family
  // would need a second length byte and this comparison would have to change. Equality with the
  // rest of the body also shows that nothing follows the one family.
  EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(res->body[0])), res->body.size() - 1);
  EXPECT_THAT(res->body, HasSubstr("exporter_status"));
}

TEST(ServiceE2E, EveryMethodGetsTheSameAnswerAndHeadHasNoBody) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  auto post = Request(ex.Port(), "POST", "/metrics");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);
  EXPECT_EQ(post->body, kStatusFamily);
  auto head = Request(ex.Port(), "HEAD", "/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD announces the length GET would have sent, 86 bytes for the status family, although its
  // own body is empty.
  EXPECT_EQ(head->Header("content-length"), std::to_string(std::string(kStatusFamily).size()));
}

TEST(ServiceE2E, RedirectsUncleanPathsAndLeavesOtherPathsToTheLandingPage) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // Dot segments and doubled slashes are resolved by a redirect that keeps the query. A trailing
  // slash survives the cleaning, so "/metrics/./" leads to "/metrics/", which is itself a 404.
  // "/metricsx" shows that the route is matched whole and not as a prefix.
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {{"//metrics", 301, "/metrics"},
               {"/x/../metrics", 301, "/metrics"},
               {"/./metrics?a=b", 301, "/metrics?a=b"},
               {"/metrics/.", 301, "/metrics"},
               {"/metrics/x/..", 301, "/metrics"},
               {"/metrics/./", 301, "/metrics/"},
               {"/metrics/", 404, ""},
               {"/metricsx", 404, ""}};
  for (const auto& c : cases) {
    auto res = Request(ex.Port(), "GET", c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    // Rows that are not redirects expect an empty location, so a 404 that carried one would fail
    // here.
    EXPECT_EQ(res->Header("location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res->body, "404 page not found\n");
    }
  }
}

// `n` header fields "Xi: aaa..." whose values are `size` bytes long.
std::string ManyFields(int n, size_t size) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The index makes every name different. Each line costs the value plus its name and four bytes
    // for the colon, space and line end: X0 with 65000 bytes takes 65006.
    out += "X" + std::to_string(i) + ": " + std::string(size, 'a') + "\r\n";
  }
  return out;
}

TEST(ServiceE2E, MalformedRequestsGetAnErrorAndTheServiceGoesOn) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // The expected text stops after the status code and a space, so the reason phrase is left open.
  // The 70000-byte field goes over 65536 while the whole header stays far below 1 MiB, which
  // separates the limit on one field from the limit on the total. The last row fails on "zz",
  // which is not a hexadecimal chunk size.
  struct Case {
    std::string request;
    const char* statusLine;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 "},
      // 17 fields of 62.5 KB are over the 1 MiB limit.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n" + ManyFields(17, 62500) + "\r\n", "HTTP/1.1 431 "},
      // One field is kept below 64 KiB whatever the total.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(RawExchange(ex.Port(), c.request), ::testing::StartsWith(c.statusLine))
        << c.request.substr(0, 40);
  }
  // Keep-alive: two requests on one connection, both answered.
  const std::string two =
      RawExchange(ex.Port(),
                  "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n"
                  "Connection: close\r\n\r\n");
  // The sample line occurs once in each answer, so counting it counts the answers. The second
  // request asks for the close, which lets the exchange end.
  EXPECT_EQ(LinesWith(two, "exporter_status 1").size(), 2u) << two;
  // A normal request after all the bad ones shows that the same process still serves.
  auto res = Request(ex.Port(), "GET", "/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST(ServiceE2E, LargeHeadersAndBodiesAreAnsweredLikeAGet) {
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  const std::string body(2 << 20, 'b');  // 2 MiB
  std::string chunked;
  // Each chunk is 0x10000 = 65536 bytes, and 32 of them make 2 MiB. The zero-length chunk added
  // after the loop ends the body.
  for (int i = 0; i < 32; ++i) chunked += "10000\r\n" + std::string(1 << 16, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  // This holds the blank line that ends the header, so it must come last among the fields. The
  // POST that is followed by a GET leaves it out, because the connection has to stay open for the
  // second request.
  const std::string close = "Connection: close\r\n\r\n";
  // The first row sends 16 fields of about 65 KB, 1040102 bytes in all against a limit of 1048576.
  // In the last row the body has to be read to its end, or the remaining bytes would be taken for
  // the start of the GET.
  struct Case {
    const char* name;
    std::string request;
    size_t answers;
  } cases[] = {
      {"header fields just under 1 MiB",
       "GET /metrics HTTP/1.1\r\nHost: x\r\n" + ManyFields(16, 65000) + close, 1},
      {"a 2 MiB body",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + close + body,
       1},
      {"a 2 MiB chunked body",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + close + chunked, 1},
      {"a 2 MiB body, then a GET on the same connection",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body + "GET /metrics HTTP/1.1\r\nHost: x\r\n" + close,
       2},
  };
  for (const auto& c : cases) {
    const std::string answer = RawExchange(ex.Port(), c.request);
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 ")) << c.name;
    EXPECT_EQ(LinesWith(answer, "exporter_status 1").size(), c.answers) << c.name;
    EXPECT_EQ(LinesWith(answer, "HTTP/1.1 200 OK").size(), c.answers) << c.name;
  }
}

// The parameter is the signal to send and the name the log gives it.
class SignalE2E : public ::testing::TestWithParam<std::pair<int, const char*>> {};

TEST_P(SignalE2E, StopsGracefullyWithTheStopMessagesInOrder) {
  const auto [signal, name] = GetParam();
  Exporter ex({});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // The signal is sent only after this line is logged, so the stop starts from a service that is
  // fully up. The text is matched byte for byte.
  ASSERT_TRUE(ex.WaitForLog("Runing  corvid"));
  ex.Signal(signal);
  EXPECT_EQ(ex.Wait(), 0) << ex.Stderr();
  const std::string log = ex.Log();
  const std::vector<std::string> order = {
      std::string("service received signal: ") + name, "Stopping Server", "Shutting down server...",
      "Server gracefully stopped", "Exit exporter server completed"};
  // Each search starts at the previous match, so a message that was logged only before its
  // predecessor is not found and the test fails.
  size_t at = 0;
  for (const auto& text : order) {
    const size_t found = log.find(text, at);
    ASSERT_NE(found, std::string::npos) << text << " missing or out of order in\n" << log;
    at = found;
  }
  // The closing bracket ends the listening line. The stop message follows it directly and has no
  // newline of its own.
  EXPECT_THAT(ex.Stdout(), ::testing::EndsWith("]\nShutting down server..."));
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalE2E,
                         ::testing::Values(std::make_pair(SIGTERM, "terminated"),
                                           std::make_pair(SIGINT, "interrupt")));

TEST(ServiceE2E, APortInUseEndsWithStatusOneAndTheListeningError) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still zero, so the kernel picks a free one, and getsockname reads
  // it back below. The socket stays open until corvid has exited, which keeps the port taken for
  // the whole start.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);

  TempDir dir;
  Exporter ex({.config = "port: " + std::to_string(port) +
                         "\nlog:\n  log_path: " + (dir.path() / "corvid.log").string() + "\n"});
  // Waiting for the exit first means that standard error and the log are complete when they are
  // read.
  EXPECT_EQ(ex.Wait(), 1);
  ::close(fd);
  const std::string err = ex.Stderr();
  const std::string expected =
      "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use\n";
  EXPECT_THAT(err, ::testing::EndsWith(expected));
  const std::string log = ReadFile(dir.path() / "corvid.log");
  EXPECT_THAT(log, HasSubstr("ListenAndServe Error: listen tcp"));
  EXPECT_THAT(log, HasSubstr("Run error: listen tcp"));
  EXPECT_THAT(log, HasSubstr("Exit exporter server completed"));
}

TEST(ServiceE2E, RefusesAMetricsPathThatCannotBeARoute) {
  // The first two paths are already used by other pages, and the third has no leading slash.
  for (const char* path : {"/", "/favicon.ico", "metrics", "\"\""}) {
    TempDir dir;
    Exporter ex({.config = std::string("metricsPath: ") + path +
                           "\nlog:\n  log_path: " + (dir.path() / "corvid.log").string() + "\n"});
    EXPECT_EQ(ex.Wait(), 1) << path;
    EXPECT_THAT(ex.Stderr(), HasSubstr("invalid metrics path")) << path;
  }
}

// A listing that takes a while makes a scrape outlast the 1-second stop.
TEST(ServiceE2E, AScrapeOutlastingTheStopDeadlineTimesOutAndStillExitsZero) {
  Host host;
  host.SetListing("");
  // The replacement listing sleeps for 3 seconds, so the scrape is still running when the checks
  // below are made.
  e2e::WriteFile(host.BinDir() / "lxc-ls", "#!/bin/sh\nsleep 3\n");
  Exporter ex({.host = &host});
  ASSERT_TRUE(ex.WaitReady()) << ex.Stderr();
  // The scrape needs its own thread because Request blocks until the answer comes. The future is
  // declared after the exporter, so on an early return it is destroyed first and waits for the
  // thread that still uses the exporter.
  auto scrape =
      std::async(std::launch::async, [&] { return Request(ex.Port(), "GET", "/metrics"); });
  std::this_thread::sleep_for(300ms);
  // Other requests are not held up by the slow scrape.
  const auto start = std::chrono::steady_clock::now();
  auto page = Request(ex.Port(), "GET", "/favicon.ico");
  ASSERT_TRUE(page);
  // One second is well below what is left of the 3-second sleep, so a server that handled requests
  // one after another would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The stop kills the slow listing and closes connections still sending
  // their header, so what outlasts the stop's deadline is a request whose
  // body never ends.
  const int held = testing_support::ConnectLoopback(ex.Port());
  ASSERT_GE(held, 0);
  // The header promises 100 bytes and only 3 are sent, so the server keeps waiting for the other
  // 97.
  const std::string half =
      "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc";
  // With MSG_NOSIGNAL a closed connection makes send fail instead of ending the test process with
  // SIGPIPE.
  ASSERT_EQ(::send(held, half.data(), half.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(half.size()));
  // The pause lets the server read the complete header. A connection still in its header would be
  // closed at once and would not hold up the stop.
  std::this_thread::sleep_for(100ms);

  ex.Signal(SIGTERM);
  std::this_thread::sleep_for(100ms);
  ex.Signal(SIGTERM);  // a second signal during the stop is ignored
  EXPECT_EQ(ex.Wait(), 0) << ex.Stderr();
  EXPECT_THAT(ex.Log(), HasSubstr("[WARNING]"));
  EXPECT_THAT(ex.Log(), HasSubstr("Server shutdown timed out"));
  // Two signals were sent but only one may be logged, which proves that the second was ignored.
  EXPECT_EQ(LinesWith(ex.Log(), "service received signal").size(), 1u);
  // The slow scrape was answered once the stop had ended its listing.
  const auto res = scrape.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(ex.Log(), HasSubstr("lxc-ls: killed, the exporter is stopping"));
  ::close(held);
}

}  // namespace
}  // namespace corvid::e2e
