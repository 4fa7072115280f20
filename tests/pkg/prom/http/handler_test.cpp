/*
 * Tests the handler whose large answers are streamed through a producer callback, along with the
 * compression helpers behind it. A request goes to ServeMetrics with a Registry or a SharedGather,
 * and the answer is then either read from the writer's buffer or pulled piece by piece from its
 * producer. Decoded bodies are compared with what EncodeText or EncodeDelimited make of a separate
 * gathering, which works because the collectors report the same samples on each run. The streaming
 * tests also bound the piece size, check the compression ratio, run scrapes side by side and cut a
 * client off early.
 */
#include "pkg/prom/http/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pkg/prom/http/compress.h"
#include "pkg/prom/proto_format.h"
#include "pkg/prom/shared_gather.h"
#include "pkg/prom/text_format.h"
#include "tests/pkg/prom/http/serve_whole.h"
#include "tests/pkg/prom/test_collector.h"
#include "tests/support/codecs.h"

namespace corvid::prom::http {
namespace {

using testing::MakeCollector;

// The body a client receives: the buffered one, or the streamed one drained.
std::string Body(const web::ResponseWriter& w) {
  // An empty producer means that the answer sits in the buffer, so the same test code serves both
  // kinds of answer.
  if (!w.Producer()) return w.Body();
  std::string body;
  // The callback returns true to ask for more; the producer returns true only if the answer was
  // delivered to its end, which is expected here.
  EXPECT_TRUE(w.Producer()([&](std::string_view piece) {
    body.append(piece);
    return true;
  }));
  return body;
}

const Desc kCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
const Desc kStatus("exporter_status", "exporter status", {});

// The output is sorted by family name and then by labels, so it differs from the order in which
// SetUp registers and reports: exporter_status comes before lxc_cpu_usage, and db before web.
constexpr const char* kTextBody =
    "# HELP exporter_status exporter status\n"
    "# TYPE exporter_status gauge\n"
    "exporter_status 1\n"
    "# HELP lxc_cpu_usage lxc cpu usage\n"
    "# TYPE lxc_cpu_usage gauge\n"
    "lxc_cpu_usage{name=\"db\",type=\"user\"} 2\n"
    "lxc_cpu_usage{name=\"web\",type=\"user\"} 1\n";

class ServeMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(reg_.Register(MakeCollector([](Sink& s) {
      s.Gauge(kCpu, {"web", "user"}, 1);
      s.Gauge(kCpu, {"db", "user"}, 2);
    })));
    ASSERT_FALSE(reg_.Register(MakeCollector([](Sink& s) { s.Gauge(kStatus, {}, 1); })));
  }

  // The request dies when this returns, while a producer in the returned writer runs later in
  // Body(). Whatever the producer needs must therefore not refer to the request. The registry
  // belongs to the fixture and outlives both.
  web::ResponseWriter Serve(std::vector<web::Header> headers) {
    web::Request req;
    req.method = "GET";
    req.target = req.path = "/metrics";
    req.headers = std::move(headers);
    web::ResponseWriter w;
    ServeMetrics(reg_, req, w);
    return w;
  }

  Registry reg_;
};

// The decoded body; a body that is not exactly one whole gzip member or
// zstd frame fails the test.
std::string Gunzip(const std::string& in) {
  std::string out;
  EXPECT_TRUE(corvid::testing_support::Gunzip(in, out)) << "not one whole gzip member";
  return out;
}

std::string Unzstd(const std::string& in) {
  std::string out;
  EXPECT_TRUE(corvid::testing_support::Unzstd(in, out)) << "not one whole zstd frame";
  return out;
}

TEST_F(ServeMetricsTest, PlainTextWithoutHeaders) {
  const web::ResponseWriter w = Serve({});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  // Only Content-Type is set; an uncompressed answer carries no Content-Encoding header at all.
  EXPECT_EQ(w.Headers().size(), 1u);
  EXPECT_EQ(Body(w), kTextBody);
}

TEST_F(ServeMetricsTest, GzipBodyInflatesToTheTextBody) {
  const web::ResponseWriter w = Serve({{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "gzip");
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  const std::string body = Body(w);
  ASSERT_GE(body.size(), 2u);
  // The two bytes that open a gzip member, checked apart from the decoding so that a wrong
  // container is easy to tell from wrong content.
  EXPECT_EQ(body.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(body), kTextBody);
}

TEST_F(ServeMetricsTest, ZstdBodyDecompressesToTheTextBody) {
  // The header name is in lower case on purpose, since names match without regard to case.
  const web::ResponseWriter w = Serve({{"accept-encoding", "zstd"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "zstd");
  EXPECT_EQ(Unzstd(Body(w)), kTextBody);
}

TEST_F(ServeMetricsTest, WildcardEncodingSendsPlainText) {
  const web::ResponseWriter w = Serve({{"Accept-Encoding", "*"}});
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(Body(w), kTextBody);
}

TEST_F(ServeMetricsTest, DelimitedProtobufWhenAsked) {
  // The protobuf range has the highest quality, 0.7 against 0.3 and 0.1. Gzip is asked for as
  // well, so format and coding are seen to be chosen independently.
  const web::ResponseWriter w =
      Serve({{"Accept",
              "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
              "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1"},
             {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "gzip");
  Families fams;
  ASSERT_FALSE(reg_.Gather(fams));
  std::string want;
  EncodeDelimited(fams, want);
  EXPECT_EQ(Gunzip(Body(w)), want);
}

TEST_F(ServeMetricsTest, GatheringFailureAnswers500WithTheErrorText) {
  // This repeats the sample that SetUp's second collector reports. Register accepts it, and the
  // clash comes up while gathering, before any of the answer has been produced, so the status can
  // still be 500.
  ASSERT_FALSE(reg_.Register(MakeCollector([](Sink& s) { s.Gauge(kStatus, {}, 1); })));
  const web::ResponseWriter w =
      Serve({{"Accept-Encoding", "gzip"},
             {"Accept",
              "application/vnd.google.protobuf; "
              "proto=io.prometheus.client.MetricFamily; encoding=delimited"}});
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  // The error text is not compressed, although the request accepts gzip.
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(Body(w),
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n"
            "* collected metric \"exporter_status\" { gauge:<value:1 > } was collected before "
            "with the same name and label values\n");
}

TEST(ServeMetrics, EmptyRegistryAnswersAnEmptyBody) {
  Registry reg;
  web::Request req;
  web::ResponseWriter w;
  ServeMetrics(reg, req, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(Body(w), "");
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
}

// A registry with a realistic answer of `containers` x 60 samples: container
// names and statistic names as labels, kernel-sized numbers as values.
void AddContainers(Registry& reg, int containers) {
  static const Desc kMem("lxc_mem_usage", "lxc memory usage", {"name", "type"});
  ASSERT_FALSE(reg.Register(MakeCollector([containers](Sink& s) {
    // The generator state starts from the same seed inside each collector run, so repeated
    // gatherings give identical samples. Moving x out of the lambda would break the tests that
    // compare an answer with an earlier gathering.
    uint64_t x = 88172645463325252ULL;
    for (int c = 0; c < containers; ++c) {
      const std::string name = "web-" + std::to_string(1000 + c);
      for (int t = 0; t < 60; ++t) {
        // A xorshift step: cheap numbers with little pattern, so that the values do not make
        // compression look better than it would be on real ones.
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        const std::string type = "stat_" + std::to_string(t);
        // Dividing and multiplying as integers rounds down to a multiple of 4096, for example
        // 10000 to 2 * 4096 = 8192. The remainder keeps values below 4,000,000,000, which a double
        // holds exactly.
        s.Gauge(kMem, {name, type}, static_cast<double>(x % 4'000'000'000ULL / 4096 * 4096));
      }
    }
  })));
}

// A large answer leaves the handler in bounded pieces, in every form, and
// decodes to what the encoders give for the whole gathering.
TEST(ServeMetricsStream, LargeAnswersComeInBoundedPiecesAndDecodeWhole) {
  Registry reg;
  AddContainers(reg, 400);  // 24,000 samples, about 1.3 MB of text
  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  std::string text, delimited;
  EncodeText(fams, text);
  EncodeDelimited(fams, delimited);
  // Guards the test itself: with a small text the piece counts and bounds below would prove
  // little.
  ASSERT_GT(text.size(), 1'000'000u);

  const std::string kDelimitedAccept =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  // The want member is a reference to text or delimited, so both must be complete and outlive the
  // table. The decoders are plain function pointers, which lambdas without captures convert to.
  struct Case {
    const char* encoding;
    std::string accept;
    std::string (*decode)(const std::string&);
    const std::string& want;
  } cases[] = {
      {"", "", [](const std::string& b) { return b; }, text},
      {"gzip", "", Gunzip, text},
      {"zstd", "", Unzstd, text},
      {"", kDelimitedAccept, [](const std::string& b) { return b; }, delimited},
      {"gzip", kDelimitedAccept, Gunzip, delimited},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.encoding) + " " + c.accept);
    web::Request req;
    // Both headers are present in each case, some with an empty value; an empty value must act
    // like no preference, giving uncompressed output or the text format.
    req.headers = {{"Accept-Encoding", c.encoding}, {"Accept", c.accept}};
    web::ResponseWriter w;
    ServeMetrics(reg, req, w);
    ASSERT_TRUE(w.Producer());
    EXPECT_EQ(w.Body(), "") << "a streamed answer buffers nothing";
    std::string body;
    size_t pieces = 0, largest = 0;
    // Pieces are counted and measured as they arrive. The view is copied into body at once, so
    // nothing depends on how long its bytes stay valid.
    ASSERT_TRUE(w.Producer()([&](std::string_view piece) {
      ++pieces;
      largest = std::max(largest, piece.size());
      body.append(piece);
      return true;
    }));
    EXPECT_GT(pieces, 2u);
    // The limit is 80 KiB, or 81,920 bytes, and holds for compressed and uncompressed forms alike.
    EXPECT_LE(largest, 80u * 1024) << "pieces stay bounded";
    EXPECT_EQ(c.decode(body), c.want);
  }
}

// The text compresses at least five times in both codings.
TEST(ServeMetricsStream, CompressedAnswersAreAtLeastFiveTimesSmaller) {
  Registry reg;
  AddContainers(reg, 200);
  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  std::string text;
  EncodeText(fams, text);
  for (const char* encoding : {"gzip", "zstd"}) {
    web::Request req;
    req.headers = {{"Accept-Encoding", encoding}};
    web::ResponseWriter w;
    ServeMetrics(reg, req, w);
    const std::string body = Body(w);
    // Multiplying the smaller side avoids a rounding division: a text of 650,000 bytes may take at
    // most 130,000 compressed.
    EXPECT_LE(body.size() * 5, text.size())
        << encoding << ": " << body.size() << " of " << text.size();
  }
}

// Scrapes that share a gathering share its encoded forms too: each of them
// still gets the whole answer in the form it asked for, in bounded pieces.
TEST(ServeMetricsStream, ScrapesSharingAGatheringEachGetTheirForm) {
  Registry reg;
  AddContainers(reg, 200);
  static const Desc kSlow("slow", "a collector slow enough that scrapes queue", {});
  ASSERT_FALSE(reg.Register(MakeCollector([](Sink& s) {
    // The delay keeps the first gathering running while the other scrapes arrive 20 ms after it
    // starts, so they have something to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.Gauge(kSlow, {}, 1);
  })));
  Families fams;
  // The expected text comes straight from the registry, before the shared gathering is built
  // around it.
  ASSERT_FALSE(reg.Gather(fams));
  std::string text;
  EncodeText(fams, text);

  SharedGather shared(reg);
  const char* encodings[] = {"", "gzip", "zstd", "", "gzip", "zstd", "gzip"};
  // Sized before the threads start, so each scraper appends to its own element without a lock and
  // the vector does not move its strings.
  std::vector<std::string> bodies(std::size(encodings));
  std::vector<std::thread> scrapers;
  for (std::size_t i = 0; i < std::size(encodings); ++i) {
    // The index is captured by value because the loop goes on changing i while the thread runs;
    // the other captures are references and stay valid until the joins below.
    scrapers.emplace_back([&, i] {
      web::Request req;
      req.headers = {{"Accept-Encoding", encodings[i]}};
      web::ResponseWriter w;
      ServeMetrics(shared, req, w);
      ASSERT_TRUE(w.Producer());
      size_t largest = 0;
      EXPECT_TRUE(w.Producer()([&](std::string_view piece) {
        largest = std::max(largest, piece.size());
        bodies[i].append(piece);
        return true;
      }));
      EXPECT_LE(largest, 80u * 1024) << "pieces stay bounded";
    });
    // The first leads a gathering alone; the rest queue for the next one.
    if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the joins no thread touches bodies any more, so they can be read without a lock.
  for (auto& t : scrapers) t.join();
  for (std::size_t i = 0; i < std::size(encodings); ++i) {
    SCOPED_TRACE(encodings[i]);
    const std::string_view e = encodings[i];
    // Comparing through a string_view compares characters; two const char pointers would be
    // compared as addresses.
    EXPECT_EQ(e == "gzip" ? Gunzip(bodies[i]) : e == "zstd" ? Unzstd(bodies[i]) : bodies[i], text);
  }
}

// A client that goes away stops the encoding at once.
TEST(ServeMetricsStream, StopsWhenTheClientTakesNoMore) {
  Registry reg;
  AddContainers(reg, 400);
  for (const char* encoding : {"", "gzip", "zstd"}) {
    web::Request req;
    req.headers = {{"Accept-Encoding", encoding}};
    web::ResponseWriter w;
    ServeMetrics(reg, req, w);
    int calls = 0;
    // The first refusal must end the run: the producer returns false and does not offer another
    // piece. For the compressed forms this means the refusal also has to travel back through the
    // compressor.
    EXPECT_FALSE(w.Producer()([&](std::string_view) {
      ++calls;
      return false;
    })) << encoding;
    EXPECT_EQ(calls, 1) << encoding;
  }
}

// The whole-buffer form of each coding is one standard stream.
TEST(Compress, WholeBuffersRoundTrip) {
  // A single repeated byte, 300,000 times, so the decoders must turn a very small input back into
  // a long output.
  const std::string text(300'000, 'x');
  std::string out;
  ASSERT_FALSE(Compress(Compression::Gzip, text, out));
  EXPECT_EQ(Gunzip(out), text);
  // The same string is used for all three calls, so Compress has to replace what the previous one
  // left; appended output would not be one whole frame.
  ASSERT_FALSE(Compress(Compression::Zstd, text, out));
  EXPECT_EQ(Unzstd(out), text);
  ASSERT_FALSE(Compress(Compression::Identity, text, out));
  EXPECT_EQ(out, text);
}

// A zstd answer of any length decodes within a window of 1 << kWindowLog
// bytes, so a client needs no more than that to read it.
TEST(Compress, ZstdStaysWithinItsWindow) {
  Registry reg;
  AddContainers(reg, 400);
  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  std::string text;
  EncodeText(fams, text);
  // 4u << n is four windows of 2^n bytes. The text must be well longer than one window, or an
  // encoder using a larger window might go unnoticed.
  ASSERT_GT(text.size(), 4u << Compressor::kWindowLog);

  std::string out;
  ASSERT_FALSE(Compress(Compression::Zstd, text, out));
  // Staying within the window must not cost the ratio: the output is still under a fifth of the
  // text.
  EXPECT_LT(out.size(), text.size() / 5);
  std::string decoded;
  // The last argument limits the window the decoder accepts, so a frame that asks for more fails
  // to decode.
  ASSERT_TRUE(testing_support::Unzstd(out, decoded, Compressor::kWindowLog));
  EXPECT_EQ(decoded, text);
}

}  // namespace
}  // namespace corvid::prom::http
