/*
 * Checks ServeMetrics against a registry whose collectors report fixed values, so the expected
 * bytes can be written out or encoded again in the test. A request's headers go in through Serve,
 * and status, headers and the buffered body are read from the writer that comes back. Compressed
 * bodies are unpacked with zlib and zstd directly and compared with the same text as the plain
 * answer. The remaining cases cover delimited protobuf, a gathering that fails and a registry with
 * no collectors.
 */
#include "pkg/prom/handler.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include "pkg/prom/proto_format.h"
#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom {
namespace {

using testing::MakeCollector;

const Desc kCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
const Desc kStatus("exporter_status", "exporter status", {});

// Families stand in name order and samples in label order, although SetUp registers lxc_cpu_usage
// first and reports web before db. The comparison therefore also pins the sorting.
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

  // Builds a GET for /metrics with just the given headers and hands the writer back by value, so a
  // test can look at the answer after the request is gone.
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

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // 15 is the largest window zlib supports, and adding 16 makes it expect a gzip header and
  // trailer; a bare zlib or deflate stream fails here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // Z_FINISH needs room for the whole output in a single call. Text beyond this 1 MiB would end
  // with Z_BUF_ERROR in place of Z_STREAM_END.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // inflate stops at the end of the first member, so leftover input means that something was
  // appended to it.
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the gzip member";
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return out;
}

std::string Unzstd(const std::string& in) {
  // The output buffer is sized from the frame header, so this helper only works for frames that
  // record their content size.
  const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  EXPECT_NE(size, ZSTD_CONTENTSIZE_ERROR);
  EXPECT_NE(size, ZSTD_CONTENTSIZE_UNKNOWN);
  std::string out(size, '\0');
  const size_t n = ZSTD_decompress(out.data(), out.size(), in.data(), in.size());
  EXPECT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
  out.resize(n);
  return out;
}

TEST_F(ServeMetricsTest, PlainTextWithoutHeaders) {
  const web::ResponseWriter w = Serve({});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  // Content-Type is the sole header, which shows that Content-Encoding is absent and not merely
  // sent with an empty value.
  EXPECT_EQ(w.Headers().size(), 1u);
  EXPECT_EQ(w.Body(), kTextBody);
}

TEST_F(ServeMetricsTest, GzipBodyInflatesToTheTextBody) {
  const web::ResponseWriter w = Serve({{"Accept-Encoding", "gzip, deflate"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "gzip");
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  ASSERT_GE(w.Body().size(), 2u);
  // These two bytes open a gzip member.
  EXPECT_EQ(w.Body().substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(Gunzip(w.Body()), kTextBody);
}

TEST_F(ServeMetricsTest, ZstdBodyDecompressesToTheTextBody) {
  // The lower-case name checks that header lookup ignores case.
  const web::ResponseWriter w = Serve({{"accept-encoding", "zstd"}});
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "zstd");
  EXPECT_EQ(Unzstd(w.Body()), kTextBody);
}

TEST_F(ServeMetricsTest, WildcardEncodingSendsPlainText) {
  const web::ResponseWriter w = Serve({{"Accept-Encoding", "*"}});
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.Body(), kTextBody);
}

TEST_F(ServeMetricsTest, DelimitedProtobufWhenAsked) {
  // Protobuf wins by quality: 0.7 against 0.3 for text and 0.1 for the wildcard.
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
  // A second gathering gives the same families as the one behind the answer because the collectors
  // report constants.
  ASSERT_FALSE(reg_.Gather(fams));
  std::string want;
  EncodeDelimited(fams, want);
  EXPECT_EQ(Gunzip(w.Body()), want);
}

TEST_F(ServeMetricsTest, GatheringFailureAnswers500WithTheErrorText) {
  // Registering succeeds although SetUp already has a collector for exporter_status with no
  // labels; the duplicate only shows when samples are gathered.
  ASSERT_FALSE(reg_.Register(MakeCollector([](Sink& s) { s.Gauge(kStatus, {}, 1); })));
  const web::ResponseWriter w =
      Serve({{"Accept-Encoding", "gzip"},
             {"Accept",
              "application/vnd.google.protobuf; "
              "proto=io.prometheus.client.MetricFamily; encoding=delimited"}});
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.GetHeader("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.GetHeader("X-Content-Type-Options"), "nosniff");
  // The error goes out as uncompressed plain text even though the request asked for gzip and
  // protobuf.
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.Body(),
            "An error has occurred while serving metrics:\n\n"
            "1 error(s) occurred:\n"
            "* collected metric \"exporter_status\" { gauge:<value:1 > } was collected before "
            "with the same name and label values\n");
}

TEST(ServeMetrics, EmptyRegistryAnswersAnEmptyBody) {
  Registry reg;
  // Method, path and headers stay at their defaults; the handler still answers 200 in the text
  // format.
  web::Request req;
  web::ResponseWriter w;
  ServeMetrics(reg, req, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(w.GetHeader("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
}

}  // namespace
}  // namespace corvid::prom
