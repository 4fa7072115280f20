// What each Prometheus release sends when it scrapes, and what corvid must
// answer: a Content-Type that Prometheus 3 accepts (it fails a scrape on a
// missing, malformed or unknown one), a Content-Encoding it can undo, and a
// body its parser reads. The Accept lists are the ones each release builds
// from its scrape protocols, written out as the releases send them.

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.pb.h"
#include "pkg/prom/http/handler.h"
#include "pkg/prom/text_format.h"
#include "tests/pkg/prom/http/serve_whole.h"
#include "tests/pkg/prom/test_collector.h"
#include "tests/support/codecs.h"

namespace corvid::prom::http {
namespace {

using testing::MakeCollector;
namespace pb = io::prometheus::client;

// Prometheus 2.40 to 2.48: a fixed list, protobuf first only with native
// histograms on.
constexpr const char* k242 =
    "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
constexpr const char* k242Native =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=1.0.0;q=0.8,application/openmetrics-text;version=0.0.1;"
    "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

// Prometheus 2.49 to 2.55: the list comes from scrape_protocols, weighted
// down from q=0.5, with */* last.
constexpr const char* k249 =
    "application/openmetrics-text;version=1.0.0;q=0.5,application/openmetrics-text;version=0.0.1;"
    "q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2";
constexpr const char* k249Native =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;"
    "q=0.5,application/openmetrics-text;version=1.0.0;q=0.4,application/openmetrics-text;"
    "version=0.0.1;q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1";
constexpr const char* k249TextOnly = "text/plain;version=0.0.4;q=0.5,*/*;q=0.4";

// Prometheus 3: text 1.0.0 joins the list (weights from q=0.6), and the two
// 1.0.0 formats carry the escaping that metric_name_validation_scheme (3.0
// to 3.3) or metric_name_escaping_scheme (3.4 and later) asks for.
std::string Prom3(std::string_view escaping) {
  const std::string e(escaping);
  return "application/openmetrics-text;version=1.0.0;escaping=" + e +
         ";q=0.6,application/openmetrics-text;version=0.0.1;q=0.5,text/plain;version=1.0.0;"
         "escaping=" +
         e + ";q=0.4,text/plain;version=0.0.4;q=0.3,*/*;q=0.2";
}
std::string Prom3Native(std::string_view escaping) {
  const std::string e(escaping);
  return "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
         "encoding=delimited;q=0.6,application/openmetrics-text;version=1.0.0;escaping=" +
         e +
         ";q=0.5,application/openmetrics-text;version=0.0.1;q=0.4,text/plain;version=1.0.0;"
         "escaping=" +
         e + ";q=0.3,text/plain;version=0.0.4;q=0.2,*/*;q=0.1";
}
// scrape_protocols: [PrometheusText1.0.0] alone.
std::string Prom3Text1(std::string_view escaping) {
  return "text/plain;version=1.0.0;escaping=" + std::string(escaping) + ";q=0.6,*/*;q=0.5";
}

// A media type as Go's mime.ParseMediaType reads it, which is how Prometheus
// reads the Content-Type of a scrape: type/subtype, then parameters whose
// names are tokens and whose values are tokens or quoted strings, no name
// twice. Names come back lower-cased.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string::npos;
}

std::string_view Token(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of parameter `name`, "" when it is not there.
std::string Param(const MediaType& mt, const std::string& name) {
  auto it = mt.params.find(name);
  return it == mt.params.end() ? "" : it->second;
}

std::optional<MediaType> ParseMediaType(std::string_view s) {
  MediaType mt;
  SkipBlanks(s);
  const std::string_view type = Token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  const std::string_view subtype = Token(s);
  if (subtype.empty()) return std::nullopt;
  mt.type = Lower(type) + "/" + Lower(subtype);
  for (SkipBlanks(s); !s.empty(); SkipBlanks(s)) {
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) break;  // a trailing semicolon is let pass
    const std::string name = Lower(Token(s));
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() != '"') {
        if (s.front() == '\\' && s.size() > 1) s.remove_prefix(1);
        value += s.front();
        s.remove_prefix(1);
      }
      if (s.empty()) return std::nullopt;
      s.remove_prefix(1);
    } else {
      value = Token(s);
      if (value.empty()) return std::nullopt;
    }
    if (!mt.params.emplace(name, value).second) return std::nullopt;  // named twice
  }
  return mt;
}

// Why a Prometheus 3 scrape would fail on this Content-Type, or "" when it
// takes it: the header must parse, and its media type picks the parser (the
// protobuf one reads length-delimited MetricFamily messages only). An
// escaping parameter must name a scheme the Go client library knows, since
// that is what reads it back.
std::string Prometheus3Refuses(std::string_view contentType) {
  const auto mt = ParseMediaType(contentType);
  if (!mt) return "not a media type";
  if (auto e = mt->params.find("escaping"); e != mt->params.end()) {
    static const std::vector<std::string> kSchemes = {"allow-utf-8", "underscores", "dots",
                                                      "values"};
    if (std::find(kSchemes.begin(), kSchemes.end(), e->second) == kSchemes.end()) {
      return "unknown escaping scheme " + e->second;
    }
  }
  if (mt->type == "text/plain" || mt->type == "application/openmetrics-text") return "";
  if (mt->type == "application/vnd.google.protobuf") {
    // Prometheus reads the length-delimited form only.
    if (Param(*mt, "proto") != "io.prometheus.client.MetricFamily") return "not MetricFamily";
    if (Param(*mt, "encoding") != "delimited") return "not length-delimited";
    return "";
  }
  return "unsupported Content-Type " + mt->type;
}

// The problem a text exposition has for a Prometheus text parser, or "".
std::string TextProblem(const std::string& body) {
  static const std::regex kHelp(R"(# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
  static const std::regex kType(
      R"(# TYPE [a-zA-Z_:][a-zA-Z0-9_:]* (counter|gauge|histogram|summary|untyped))");
  static const std::regex kSample(
      R"([a-zA-Z_:][a-zA-Z0-9_:]*(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*",?)*\})? )"
      R"(([-+]?[0-9.eE+-]+|NaN|[-+]Inf))");
  if (body.empty() || body.back() != '\n') return "no final line feed";
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t nl = body.find('\n', pos);
    const std::string line = body.substr(pos, nl - pos);
    pos = nl + 1;
    if (!std::regex_match(line, kHelp) && !std::regex_match(line, kType) &&
        !std::regex_match(line, kSample)) {
      return "line not read: " + line;
    }
  }
  return "";
}

// The family names of a delimited protobuf body, or nothing when it does not
// parse to its last byte.
std::optional<std::vector<std::string>> DelimitedNames(const std::string& body) {
  google::protobuf::io::ArrayInputStream stream(body.data(), static_cast<int>(body.size()));
  std::vector<std::string> names;
  for (;;) {
    pb::MetricFamily mf;
    bool clean = false;
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &stream, &clean)) {
      if (!clean) return std::nullopt;
      return names;
    }
    names.push_back(mf.name());
  }
}

std::string Drain(const web::ResponseWriter& w) {
  if (!w.Producer()) return w.Body();
  std::string body;
  EXPECT_TRUE(w.Producer()([&](std::string_view piece) {
    body.append(piece);
    return true;
  }));
  return body;
}

const Desc kCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
const Desc kStatus("exporter_status", "exporter status", {});

enum class Want { Text, Delimited };

struct Scraper {
  const char* who;
  std::string accept;
  const char* acceptEncoding;
  Want format;
  const char* escaping;
  const char* contentEncoding;  // "" for none
};

TEST(ScraperHeaders, EveryPrometheusGetsAnAnswerItReads) {
  Registry reg;
  ASSERT_FALSE(reg.Register(MakeCollector([](Sink& s) {
    s.Gauge(kCpu, {"web", "usage"}, 1234567);
    s.Gauge(kCpu, {"db \"main\"", "usage"}, 7654321);  // a name that needs escapes
  })));
  ASSERT_FALSE(reg.Register(MakeCollector([](Sink& s) { s.Gauge(kStatus, {}, 1); })));
  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  std::string wantText;
  EncodeText(fams, wantText);

  const Scraper scrapers[] = {
      {"2.42", k242, "gzip", Want::Text, "underscores", "gzip"},
      {"2.42 native histograms", k242Native, "gzip", Want::Delimited, "underscores", "gzip"},
      {"2.49+", k249, "gzip", Want::Text, "underscores", "gzip"},
      {"2.49+ enable_compression: false", k249, "identity", Want::Text, "underscores", ""},
      {"2.49+ native histograms", k249Native, "gzip", Want::Delimited, "underscores", "gzip"},
      {"2.49+ scrape_protocols: [PrometheusText0.0.4]", k249TextOnly, "gzip", Want::Text,
       "underscores", "gzip"},
      {"3.0-3.3", Prom3("allow-utf-8"), "gzip", Want::Text, "allow-utf-8", "gzip"},
      {"3.0-3.3 legacy name validation", Prom3("underscores"), "gzip", Want::Text, "underscores",
       "gzip"},
      {"3.0-3.3 enable_compression: false", Prom3("allow-utf-8"), "identity", Want::Text,
       "allow-utf-8", ""},
      // The protobuf range comes first and names no escaping.
      {"3.0-3.3 native histograms", Prom3Native("allow-utf-8"), "gzip", Want::Delimited,
       "underscores", "gzip"},
      {"3.x scrape_protocols: [PrometheusText1.0.0]", Prom3Text1("allow-utf-8"), "gzip", Want::Text,
       "allow-utf-8", "gzip"},
      // The spelling of the first UTF-8 drafts is the same scheme.
      {"allow-utf8 spelling", Prom3("allow-utf8"), "gzip", Want::Text, "allow-utf-8", "gzip"},
      {"allow-utf8 spelling, text 1.0.0 only", Prom3Text1("allow-utf8"), "gzip", Want::Text,
       "allow-utf-8", "gzip"},
      {"3.4+", Prom3("allow-utf-8"), "gzip", Want::Text, "allow-utf-8", "gzip"},
      {"3.4+ metric_name_escaping_scheme: dots", Prom3("dots"), "gzip", Want::Text, "dots", "gzip"},
      {"3.4+ metric_name_escaping_scheme: values", Prom3("values"), "gzip", Want::Text, "values",
       "gzip"},
      {"3.4+ native histograms", Prom3Native("allow-utf-8"), "gzip", Want::Delimited, "underscores",
       "gzip"},
      {"3.4+ zstd", Prom3("allow-utf-8"), "zstd", Want::Text, "allow-utf-8", "zstd"},
      {"3.4+ zstd or gzip", Prom3("allow-utf-8"), "zstd,gzip", Want::Text, "allow-utf-8", "gzip"},
      {"3.4+ native histograms, zstd", Prom3Native("allow-utf-8"), "zstd", Want::Delimited,
       "underscores", "zstd"},
  };
  for (const Scraper& s : scrapers) {
    SCOPED_TRACE(std::string("Prometheus ") + s.who + "\nAccept: " + s.accept +
                 "\nAccept-Encoding: " + s.acceptEncoding);
    web::Request req;
    req.method = "GET";
    req.target = req.path = "/metrics";
    req.headers = {{"Accept", s.accept},
                   {"Accept-Encoding", s.acceptEncoding},
                   {"X-Prometheus-Scrape-Timeout-Seconds", "10"}};
    web::ResponseWriter w;
    ServeMetrics(reg, req, w);
    ASSERT_EQ(w.Status(), 200);

    const std::string contentType(w.GetHeader("Content-Type"));
    EXPECT_EQ(Prometheus3Refuses(contentType), "") << contentType;
    const auto mt = ParseMediaType(contentType);
    ASSERT_TRUE(mt) << contentType;
    EXPECT_EQ(mt->type, s.format == Want::Text ? "text/plain" : "application/vnd.google.protobuf");
    EXPECT_EQ(Param(*mt, "escaping"), s.escaping);
    if (s.format == Want::Text) {
      EXPECT_EQ(Param(*mt, "version"), "0.0.4");
    }
    ASSERT_EQ(w.GetHeader("Content-Encoding"), s.contentEncoding);

    std::string body = Drain(w);
    std::string decoded;
    if (std::string_view(s.contentEncoding) == "gzip") {
      ASSERT_TRUE(corvid::testing_support::Gunzip(body, decoded)) << "not one gzip member";
      body = decoded;
    } else if (std::string_view(s.contentEncoding) == "zstd") {
      ASSERT_TRUE(corvid::testing_support::Unzstd(body, decoded)) << "not one zstd frame";
      body = decoded;
    }
    if (s.format == Want::Text) {
      EXPECT_EQ(TextProblem(body), "");
      EXPECT_EQ(body, wantText);
    } else {
      const auto names = DelimitedNames(body);
      ASSERT_TRUE(names) << "the body is not length-delimited MetricFamily messages";
      EXPECT_EQ(*names, (std::vector<std::string>{"exporter_status", "lxc_cpu_usage"}));
    }
  }
}

// The checks above refuse what Prometheus 3 refuses, so they can fail.
TEST(ScraperHeaders, TheContentTypeCheckRefusesWhatPrometheus3Refuses) {
  struct Case {
    const char* contentType;
    bool taken;
  } cases[] = {
      {"text/plain; version=0.0.4; charset=utf-8; escaping=underscores", true},
      {"text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8", true},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=underscores",
       true},
      {"", false},
      {"text/html; charset=utf-8", false},
      {"application/json", false},
      {"text/plain; version=0.0.4; version=0.0.4", false},
      {"text/plain; version=0.0.4;", true},
      {"text/plain; version", false},
      {"text/plain; escaping=allow-utf8", false},
      {"text/plain; escaping=\"dots\"", true},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contentType);
    EXPECT_EQ(Prometheus3Refuses(c.contentType).empty(), c.taken);
  }
  EXPECT_EQ(TextProblem("a{b=\"c\"} 1\n"), "");
  EXPECT_NE(TextProblem("a{b=c} 1\n"), "");
  EXPECT_NE(TextProblem("a 1"), "");
}

}  // namespace
}  // namespace corvid::prom::http
