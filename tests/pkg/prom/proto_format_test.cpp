/*
 * Checks the delimited binary, multi-line text and one-line text encoders against what libprotobuf
 * serializes or prints for the same families. Gathered() runs one fixed collector to fill a
 * Families, Expected() copies it through the family and sample views into protobuf messages, and
 * the tests compare both outputs and parse the bytes back. Both sides read the same Families, so a
 * wrong order coming from gathering would pass these comparisons; the literal checks of the
 * exporter_status family do not depend on them.
 */
#include "pkg/prom/proto_format.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "metrics.pb.h"
#include "pkg/prom/piece_writer.h"
#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom {
namespace {

namespace pb = io::prometheus::client;
using google::protobuf::util::MessageDifferencer;

// Field-by-field equality, with NaN equal to NaN.
bool Same(const pb::MetricFamily& a, const pb::MetricFamily& b) {
  google::protobuf::util::DefaultFieldComparator cmp;
  // The "u" family carries a NaN, which by default compares unequal to itself and would make a
  // correct round trip look different.
  cmp.set_treat_nan_as_equal(true);
  MessageDifferencer diff;
  diff.set_field_comparator(&cmp);
  return diff.Compare(a, b);
}

// A varint length holds seven bits a byte, so 127 is the largest one-byte length. 300 is 2 * 128 +
// 44 and becomes the bytes AC 02.
const std::string kLong(300, 'x');   // needs a two-byte length
const std::string kHuge(5000, 'y');  // longer than the encoder's batch

const Desc kCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
// With an empty help the field must still be written, as has_help() and the literal help: "" in
// the text tests require.
const Desc kStatus("exporter_status", "", {});
const Desc kCounter("requests_total", "with \"quotes\" and \\", {"code"});
const Desc kUntyped("u", "untyped help", {"k"});

// Gathers a fixed set of samples covering every value kind and size class.
Families Gathered() {
  Families fams;
  utils::Error err = testing::GatherFrom(
      {[](Sink& s) {
        s.Gauge(kCpu, {"web", "user"}, 12);
        s.Gauge(kCpu, {"db", "user"}, -0.5);
        s.Gauge(kCpu, {"caf\xc3\xa9", ""}, std::numeric_limits<double>::infinity());
        s.Gauge(kCpu, {kLong, "system"}, 1e300);
        s.Gauge(kCpu, {kHuge, "user"}, 3);
        for (int i = 0; i < 20; ++i) s.Gauge(kCpu, {"c" + std::to_string(i), "t"}, i);
        s.Gauge(kStatus, {}, 1);
        const std::string_view code[] = {"200"};
        s.Add(kCounter, MetricType::Counter, code, 7);
        const std::string_view k[] = {"v"};
        s.Add(kUntyped, MetricType::Untyped, k, std::nan(""));
      }},
      fams);
  // ASSERT_ macros return void and cannot be used in a function that returns a value.
  EXPECT_FALSE(err) << err.Message();
  return fams;
}

// The same families built with libprotobuf, independently of the encoder.
std::vector<pb::MetricFamily> Expected(const Families& fams) {
  std::vector<pb::MetricFamily> out;
  for (size_t f = 0; f < fams.Size(); ++f) {
    const FamilyView fam = fams.Family(f);
    pb::MetricFamily mf;
    mf.set_name(std::string(fam.Name()));
    mf.set_help(std::string(fam.Help()));
    // The cast is right only while MetricType gives its kinds the same numbers as the protobuf
    // enum.
    mf.set_type(static_cast<pb::MetricType>(fam.Type()));
    for (size_t i = 0; i < fam.Size(); ++i) {
      const SampleView s = fam.Sample(i);
      pb::Metric* m = mf.add_metric();
      for (size_t l = 0; l < s.LabelCount(); ++l) {
        pb::LabelPair* lp = m->add_label();
        lp->set_name(std::string(s.LabelName(l)));
        lp->set_value(std::string(s.LabelValue(l)));
      }
      // mutable_gauge() creates the submessage and set_value() marks the value as present, so a
      // sample of 0, such as c0, is written out and not left off as a default.
      if (fam.Type() == MetricType::Gauge) m->mutable_gauge()->set_value(s.Value());
      if (fam.Type() == MetricType::Counter) m->mutable_counter()->set_value(s.Value());
      if (fam.Type() == MetricType::Untyped) m->mutable_untyped()->set_value(s.Value());
    }
    out.push_back(std::move(mf));
  }
  return out;
}

TEST(EncodeDelimited, MatchesLibprotobufByteForByte) {
  const Families fams = Gathered();
  ASSERT_EQ(fams.Size(), 4u);
  std::string want;
  {
    google::protobuf::io::StringOutputStream stream(&want);
    for (const auto& mf : Expected(fams)) {
      ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(mf, &stream));
    }
  }
  std::string got = "\x01\x02";  // encoding appends
  EncodeDelimited(fams, got);
  ASSERT_EQ(got.substr(0, 2), "\x01\x02");
  EXPECT_EQ(got.substr(2), want);
}

TEST(EncodeDelimited, SmallPiecesCarryTheSameBytes) {
  // Pieces shorter than one message, and than the longest one, cut the
  // stream anywhere; joined again they are the whole encoding.
  const Families fams = Gathered();
  std::string whole;
  EncodeDelimited(fams, whole);
  for (const size_t piece : {size_t{1}, size_t{64}, size_t{4096}, size_t{6000}}) {
    std::string joined;
    size_t largest = 0;
    PieceWriter writer(piece, [&](std::string_view p) {
      joined.append(p);
      largest = std::max(largest, p.size());
      return true;
    });
    ASSERT_TRUE(EncodeDelimited(fams, writer)) << piece;
    EXPECT_EQ(joined, whole) << piece;
    // A piece may run past the requested size by one batch and the longest text: for piece 1 the
    // limit is 1 + 4096 + 5000 = 9097 bytes.
    EXPECT_LT(largest, piece + 4096 + kHuge.size()) << piece;
  }
  int pieces = 0;
  // The callback answers true, true, false. A count of exactly 3 afterwards shows that nothing
  // more is offered once a piece is refused.
  PieceWriter refusing(64, [&](std::string_view) { return ++pieces < 3; });
  EXPECT_FALSE(EncodeDelimited(fams, refusing)) << "an output that takes no more stops it";
  EXPECT_EQ(pieces, 3);
}

TEST(EncodeDelimited, ParsesBackToTheGatheredFamilies) {
  const Families fams = Gathered();
  std::string bytes;
  EncodeDelimited(fams, bytes);

  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  const auto want = Expected(fams);
  // Each parse takes one length and that many bytes, so the shared stream moves on to the next
  // family, and want must be in the order written.
  for (const auto& expected : want) {
    pb::MetricFamily mf;
    bool clean = false;
    ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&mf, &stream, &clean));
    EXPECT_TRUE(Same(mf, expected)) << mf.ShortDebugString();
  }
  pb::MetricFamily extra;
  bool clean = false;
  // At the exact end of the stream the parse returns false and sets clean. A cut-off message would
  // also return false but leave clean unset.
  EXPECT_FALSE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&extra, &stream, &clean));
  EXPECT_TRUE(clean) << "trailing bytes after the last family";

  // Spot checks that do not depend on the helper above.
  google::protobuf::io::ArrayInputStream again(bytes.data(), static_cast<int>(bytes.size()));
  pb::MetricFamily first;
  ASSERT_TRUE(google::protobuf::util::ParseDelimitedFromZeroCopyStream(&first, &again, &clean));
  EXPECT_EQ(first.name(), "exporter_status");
  EXPECT_TRUE(first.has_help());
  EXPECT_EQ(first.type(), pb::GAUGE);
  ASSERT_EQ(first.metric_size(), 1);
  EXPECT_EQ(first.metric(0).label_size(), 0);
  EXPECT_EQ(first.metric(0).gauge().value(), 1);
}

TEST(EncodeDelimited, NothingGatheredWritesNothing) {
  Families fams;
  ASSERT_FALSE(testing::GatherFrom({[](Sink&) {}}, fams));
  std::string out;
  EncodeDelimited(fams, out);
  EXPECT_EQ(out, "");
}

TEST(EncodeProtoText, PrintsEachFamilyWithLibprotobuf) {
  const Families fams = Gathered();
  std::string want;
  for (const auto& mf : Expected(fams)) {
    // PrintToString clears its output first, so each family needs its own string before it is
    // appended.
    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(mf, &text));
    want += text;
  }
  std::string got;
  EncodeProtoText(fams, got);
  EXPECT_EQ(got, want);
  EXPECT_NE(got.find("name: \"exporter_status\"\nhelp: \"\"\ntype: GAUGE\nmetric {\n  gauge {\n"
                     "    value: 1\n  }\n}\n"),
            std::string::npos)
      << got;

  pb::MetricFamily parsed;
  std::string firstFamily;
  // In name order index 1 is lxc_cpu_usage, the family with the infinity, the non-ASCII label
  // value and the two long ones.
  google::protobuf::TextFormat::PrintToString(Expected(fams)[1], &firstFamily);
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(firstFamily, &parsed));
  EXPECT_TRUE(Same(parsed, Expected(fams)[1]));
}

TEST(EncodeProtoCompactText, OneLinePerFamily) {
  const Families fams = Gathered();
  std::string want;
  for (const auto& mf : Expected(fams)) want += mf.ShortDebugString() + "\n";
  std::string got;
  EncodeProtoCompactText(fams, got);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.substr(0, got.find('\n')),
            "name: \"exporter_status\" help: \"\" type: GAUGE metric { gauge { value: 1 } }");

  // Every line parses back to its family.
  const auto expected = Expected(fams);
  size_t pos = 0;
  for (const auto& mf : expected) {
    // Splitting at newlines works because text format escapes a newline inside a string, which
    // leaves a raw one only at the end of a record.
    const size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    pb::MetricFamily parsed;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(got.substr(pos, nl - pos), &parsed));
    EXPECT_TRUE(Same(parsed, mf));
    pos = nl + 1;
  }
  EXPECT_EQ(pos, got.size());
}

}  // namespace
}  // namespace corvid::prom
