/*
 * Pins how the Accept and Accept-Encoding headers turn into a response format, an escaping and a
 * compression. Each table row feeds one header value to the negotiation; for Accept the result is
 * also passed to ContentType, so the chosen format and the header sent back are checked together.
 * Nothing here fails outright: malformed, unknown or refused values lead to the text format or to
 * no compression. The last test pins the names used for the codings.
 */
#include "pkg/prom/http/negotiate.h"

#include <gtest/gtest.h>

namespace corvid::prom::http {
namespace {

// The expected headers spell out escaping=underscores, the value used when the client names none
// that is known. The charset appears for the text format only.
constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelimited =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=delimited; escaping=underscores";
constexpr const char* kProtoText =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=text; escaping=underscores";
constexpr const char* kCompact =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=compact-text; escaping=underscores";

TEST(NegotiateFormat, ChoosesFromAccept) {
  // Quality sorts the ranges first. With text/plain at 0.5 and delimited protobuf at 0.7, protobuf
  // is tried first and taken although it is listed second. A range that matches no offer, such as
  // text/plain with version 1.0.0, is passed over, and when none is left the text format is the
  // answer. That fallback holds even if the only range given has q=0.
  struct Case {
    const char* accept;
    Format format;
    const char* contentType;
  } cases[] = {
      {"", Format::Text, kText},
      {"text/plain", Format::Text, kText},
      {"text/plain; version=0.0.4", Format::Text, kText},
      {"TEXT/Plain;Version=0.0.4", Format::Text, kText},
      {"text/plain; version=1.0.0", Format::Text, kText},  // falls through to the default
      {"text/plain; version=1.0.0, application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; encoding=delimited",
       Format::ProtoDelimited, kDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       Format::ProtoDelimited, kDelimited},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       Format::ProtoText, kProtoText},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=compact-text",
       Format::ProtoCompactText, kCompact},
      {"application/vnd.google.protobuf; proto=\"io.prometheus.client.MetricFamily\"; "
       "encoding=\"delimited\"",
       Format::ProtoDelimited, kDelimited},
      // Without the proto parameter or with an unknown encoding nothing matches.
      {"application/vnd.google.protobuf; encoding=delimited", Format::Text, kText},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=json",
       Format::Text, kText},
      // The client's order counts at equal quality and specificity ...
      {"text/plain, application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       Format::Text, kText},
      // ... but a higher quality comes first.
      {"text/plain;q=0.5, application/vnd.google.protobuf; "
       "proto=io.prometheus.client.MetricFamily; encoding=delimited;q=0.7",
       Format::ProtoDelimited, kDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       Format::ProtoDelimited, kDelimited},
      // A range with q=0 is not acceptable.
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; q=0, text/plain; q=0.1",
       Format::Text, kText},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; q=0",
       Format::Text, kText},
      // An unreadable quality counts as 0.
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=text; q=high",
       Format::Text, kText},
      {"*/*", Format::Text, kText},
      {"text/*", Format::Text, kText},
      {"text/html, application/xhtml+xml, */*;q=0.8", Format::Text, kText},
      {"garbage, ;;, /, text/", Format::Text, kText},
      // Escaping is carried into the Content-Type ...
      {"text/plain; version=0.0.4; escaping=dots", Format::Text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=allow-utf-8",
       Format::ProtoDelimited,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; escaping=allow-utf-8"},
      {"text/plain;escaping=values", Format::Text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
      // ... from a range tried before the one that matches ...
      {"application/json; escaping=dots, text/plain;q=0.9", Format::Text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      // ... the older spelling of allow-utf-8 is answered with the current one ...
      {"text/plain;version=1.0.0;escaping=allow-utf8;q=0.4,text/plain;version=0.0.4;q=0.3",
       Format::Text, "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"text/plain; escaping=\"allow-utf8\"", Format::Text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      // ... while an unknown value is ignored.
      {"text/plain; escaping=wild", Format::Text, kText},
      {"text/plain; escaping=DOTS", Format::Text, kText},
      {"text/plain; escaping=allow_utf8", Format::Text, kText},
  };
  // SCOPED_TRACE puts the header value into a failure message, since the rows share the same two
  // checks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    const Negotiated n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.format, c.format);
    // The escaping is visible only through ContentType here, so this line is what checks the rows
    // that differ in nothing but their escaping.
    EXPECT_EQ(ContentType(n), c.contentType);
  }
}

// The order in which ranges are tried is quality, then specificity, then the client's own order.
// In the first check both ranges have quality 1, so text/plain goes before the wildcard and
// matches at once, and dots is not picked up.
TEST(NegotiateFormat, MoreSpecificRangeFirstAtEqualQuality) {
  // "*/*" and "text/*" never match, but an escaping they carry is only taken
  // when they are tried before the matching range.
  EXPECT_EQ(ContentType(NegotiateFormat("*/*; escaping=dots, text/plain")), kText);
  EXPECT_EQ(ContentType(NegotiateFormat("text/*; escaping=dots, */*; escaping=values, "
                                        "text/plain;q=0.5")),
            "text/plain; version=0.0.4; charset=utf-8; escaping=values");
}

// The highest quality wins: for gzip at 0.5 and zstd without a q, zstd counts as 1 and is chosen.
// At equal quality the server's own order decides, not the header's, so "zstd, gzip" gives gzip. A
// bare wildcard gives identity, and gzip comes next once identity is refused with q=0. When
// nothing offered is acceptable, as with "*;q=0" or "identity;q=0, gzip;q=0", the result is still
// identity. A quality that cannot be read loses to 0.1.
TEST(NegotiateCompression, ChoosesFromAcceptEncoding) {
  struct Case {
    const char* header;
    Compression want;
  } cases[] = {
      {"", Compression::Identity},
      {"gzip", Compression::Gzip},
      {"GZIP", Compression::Gzip},
      {"gzip, zstd", Compression::Gzip},
      {"zstd, gzip", Compression::Gzip},  // ties go to the earlier offer
      {"zstd", Compression::Zstd},
      {"*", Compression::Identity},
      {"gzip;q=0.5, zstd", Compression::Zstd},
      {"gzip; q=0.5 , zstd ; q=0.4", Compression::Gzip},
      {"identity;q=0, gzip;q=0", Compression::Identity},
      {"identity;q=0, *", Compression::Gzip},
      {"*;q=0.5, zstd", Compression::Zstd},
      {"*;q=0", Compression::Identity},
      {"br, deflate", Compression::Identity},
      {"identity;q=0.1, br", Compression::Identity},
      {"gzip, deflate, br, zstd", Compression::Gzip},
      {"identity;q=0.2, zstd;q=0.3", Compression::Zstd},
      {"zstd;q=bad, gzip;q=0.1", Compression::Gzip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(NegotiateCompression(c.header), c.want);
  }
}

// Identity has an empty name, while the other two give the tokens that go into the
// Content-Encoding header.
TEST(ContentEncoding, NamesTheCoding) {
  EXPECT_EQ(ContentEncoding(Compression::Identity), "");
  EXPECT_EQ(ContentEncoding(Compression::Gzip), "gzip");
  EXPECT_EQ(ContentEncoding(Compression::Zstd), "zstd");
}

}  // namespace
}  // namespace corvid::prom::http
