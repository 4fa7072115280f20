/*
 * Compares the encoder's text byte for byte with what is expected, using small lambdas as
 * collectors. Most tests go through Text, which gathers, encodes into a string and returns it; the
 * test with many lines drives a PieceWriter itself to see how the output is cut. The Desc objects
 * are locals captured by reference and outlive both the gathering and the encoding.
 */
#include "pkg/prom/text_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom {
namespace {

using testing::GatherFrom;

std::string Text(std::vector<std::function<void(Sink&)>> collectors) {
  Families fams;
  // A failed gathering comes back as text, so the caller's comparison fails and shows the reason.
  if (utils::Error err = GatherFrom(std::move(collectors), fams)) return "error: " + err.Message();
  std::string out = "kept:";  // encoding appends to what is there
  EncodeText(fams, out);
  // Cuts off the five bytes of "kept:". Had the encoder cleared the string, real output would be
  // cut instead and the comparison would fail. With nothing encoded, position 5 is the end of the
  // string, which substr allows and answers with an empty string.
  return out.substr(5);
}

TEST(EncodeText, WritesHelpTypeAndSortedSamples) {
  const Desc cpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
  const Desc status("exporter_status", "exporter status", {});
  EXPECT_EQ(Text({[&](Sink& s) {
              // Added out of order on purpose: the output has exporter_status before
              // lxc_cpu_usage, and "db" before "web" within the family.
              s.Gauge(cpu, {"web", "user"}, 12);
              s.Gauge(status, {}, 1);
              s.Gauge(cpu, {"db", "user"}, 3.5);
            }}),
            "# HELP exporter_status exporter status\n"
            "# TYPE exporter_status gauge\n"
            "exporter_status 1\n"
            "# HELP lxc_cpu_usage lxc cpu usage\n"
            "# TYPE lxc_cpu_usage gauge\n"
            "lxc_cpu_usage{name=\"db\",type=\"user\"} 3.5\n"
            "lxc_cpu_usage{name=\"web\",type=\"user\"} 12\n");
}

TEST(EncodeText, EscapesHelpAndLabelValues) {
  // Help escapes backslash and line feed; label values also the double quote.
  const Desc d("m", "a \\ b\nc \"q\"", {"v"});
  // The tab goes out raw in the label value, and the double quotes in the help stay as they are.
  EXPECT_EQ(Text({[&](Sink& s) { s.Gauge(d, {"x\\y\n\"z\"\t"}, 1); }}),
            "# HELP m a \\\\ b\\nc \"q\"\n"
            "# TYPE m gauge\n"
            "m{v=\"x\\\\y\\n\\\"z\\\"\t\"} 1\n");
}

TEST(EncodeText, EscapesLabelValuesAtEveryPosition) {
  // Long values are scanned eight bytes at a time: put each special byte in
  // the first word, in a later word and in the tail, and none at all.
  const Desc d("m", "h", {"v"});
  // Lines longer than the encoder composes at once take the other way.
  const std::string longPlain(700, 'a');
  const std::string noRoomForValue(490, 'c');
  const std::string longQuoted = std::string(600, 'b') + "\"";
  const std::string longQuotedOut = std::string(600, 'b') + "\\\"";
  // The pointers refer to the strings above, which must outlive this table. In the short values
  // the quote is at index 0, the backslash at index 10 (second group of eight) and the line feed
  // at index 17, past two full groups. The last row has bytes above 0x7f at indexes 8 and 9, which
  // must pass unchanged.
  struct Case {
    const char* value;
    const char* escaped;
  } cases[] = {
      {longPlain.c_str(), longPlain.c_str()},
      {noRoomForValue.c_str(), noRoomForValue.c_str()},
      {longQuoted.c_str(), longQuotedOut.c_str()},
      {"\"abcdefghijklmnop", "\\\"abcdefghijklmnop"},
      {"abcdefghij\\klmnop", "abcdefghij\\\\klmnop"},
      {"abcdefghijklmnopq\n", "abcdefghijklmnopq\\n"},
      {"abcdefgh\xc3\xa9ijklmnop~", "abcdefgh\xc3\xa9ijklmnop~"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text({[&](Sink& s) { s.Gauge(d, {c.value}, 1); }}),
              std::string("# HELP m h\n# TYPE m gauge\nm{v=\"") + c.escaped + "\"} 1\n")
        << c.value;
  }
}

// Lines of one container share their start; each line still gets its own
// labels, also after a line that needed escapes, and in every family.
TEST(EncodeText, LinesOfOneContainerEachGetTheirOwnLabels) {
  const Desc two("b", "h", {"name", "type"});
  const Desc three("a", "h", {"name", "type", "x"});
  EXPECT_EQ(Text({[&](Sink& s) {
              s.Gauge(two, {"c1", "t1"}, 1);
              s.Gauge(two, {"c1", "q\"t"}, 2);
              s.Gauge(two, {"c1", "t3"}, 3);
              s.Gauge(two, {"c2", "t1"}, 4);
              // Samples are ordered by the raw value, not the escaped one: a line feed sorts
              // before '1', so this line comes first in its family. Its escaped form starts with a
              // backslash at that place and would sort after "c1" and "c2".
              s.Gauge(two, {"c\n2", "t1"}, 5);
              s.Gauge(three, {"c1", "t1", "y"}, 6);
              s.Gauge(three, {"c1", "t1", "z\\"}, 7);
              s.Gauge(three, {"c1", "t2", "y"}, 8);
            }}),
            "# HELP a h\n# TYPE a gauge\n"
            "a{name=\"c1\",type=\"t1\",x=\"y\"} 6\n"
            "a{name=\"c1\",type=\"t1\",x=\"z\\\\\"} 7\n"
            "a{name=\"c1\",type=\"t2\",x=\"y\"} 8\n"
            "# HELP b h\n# TYPE b gauge\n"
            "b{name=\"c\\n2\",type=\"t1\"} 5\n"
            "b{name=\"c1\",type=\"q\\\"t\"} 2\n"
            "b{name=\"c1\",type=\"t1\"} 1\n"
            "b{name=\"c1\",type=\"t3\"} 3\n"
            "b{name=\"c2\",type=\"t1\"} 4\n");
}

// Many lines go out in batches and pieces: none may be lost, doubled or moved
// where a batch or a piece ends, nor where a line that needs escapes cuts in.
TEST(EncodeText, ManyLinesComeWholeThroughSmallPieces) {
  const Desc d("m", "h", {"name", "type"});
  std::vector<std::string> names;
  // Every 97th name, from 0 to 970, ends in a double quote and so needs escaping. The four padded
  // digits make name order equal index order, which lets `want` be built by a plain loop.
  for (int i = 0; i < 1000; ++i) names.push_back(fmt::format("c{:04}{}", i, i % 97 ? "" : "\""));
  const std::string_view types[] = {"a", "bb", "ccc"};
  std::string want = "# HELP m h\n# TYPE m gauge\n";
  for (size_t i = 0; i < names.size(); ++i) {
    // For i = 97 the name c0097" is expected as c0097\" in the output.
    const std::string name = i % 97 ? names[i] : names[i].substr(0, 5) + "\\\"";
    for (size_t t = 0; t < 3; ++t) {
      // Each line has its own value, so a lost, doubled or moved line shows up: i = 97 with t = 2
      // gives 293, and the last line has 2999.
      want += fmt::format("m{{name=\"{}\",type=\"{}\"}} {}\n", name, types[t], i * 3 + t);
    }
  }
  Families fams;
  ASSERT_FALSE(testing::GatherFrom({[&](Sink& s) {
                                     for (size_t i = 0; i < names.size(); ++i) {
                                       for (size_t t = 0; t < 3; ++t) {
                                         s.Gauge(d, {names[i], types[t]},
                                                 static_cast<double>(i * 3 + t));
                                       }
                                     }
                                   }},
                                   fams));
  // The families are gathered once and encoded again for each piece size.
  for (size_t piece : {size_t{1}, size_t{100}, size_t{4096}, PieceWriter::kUnbounded}) {
    std::string got;
    size_t pieces = 0;
    PieceWriter out(piece, [&](std::string_view p) {
      got.append(p);
      ++pieces;
      return true;
    });
    ASSERT_TRUE(EncodeText(fams, out));
    EXPECT_EQ(got, want) << "pieces of " << piece;
    // The 3000 lines have at least 26 bytes each, far more than 4096 in all, so each bounded size
    // must give several pieces and the unbounded one must not.
    EXPECT_EQ(pieces > 1, piece != PieceWriter::kUnbounded) << pieces << " pieces of " << piece;
  }
}

TEST(EncodeText, WritesEmptyHelpAndEmptyLabelValue) {
  const Desc d("m", "", {"v"});
  // The space after the name stays even when the help is empty.
  EXPECT_EQ(Text({[&](Sink& s) { s.Gauge(d, {""}, 0); }}),
            "# HELP m \n# TYPE m gauge\nm{v=\"\"} 0\n");
}

TEST(EncodeText, WritesValuesInShortestForm) {
  const Desc d("m", "h", {"i"});
  // The neighbouring rows show where the form changes: 123456 is plain but 1e6 has an exponent,
  // and 0.0001 is plain but 0.00001 is not. The literal 18446744073709551615 is not a double and
  // rounds to 2^64, whose shortest digits are listed. NaN can be checked because text is compared,
  // not numbers.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {18446744073709551615.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Text({[&](Sink& s) { s.Gauge(d, {"x"}, c.v); }}),
              std::string("# HELP m h\n# TYPE m gauge\nm{i=\"x\"} ") + c.text + "\n");
  }
}

TEST(EncodeText, WritesTypeNames) {
  const Desc c("c", "h", {});
  const Desc u("u", "h", {});
  EXPECT_EQ(Text({[&](Sink& s) {
              s.Add(u, MetricType::Untyped, {}, 2);
              s.Add(c, MetricType::Counter, {}, 1);
            }}),
            "# HELP c h\n# TYPE c counter\nc 1\n# HELP u h\n# TYPE u untyped\nu 2\n");
}

TEST(EncodeText, NothingGatheredWritesNothing) {
  // Text reports an error as non-empty text, so an empty result also shows that the gathering
  // succeeded.
  EXPECT_EQ(Text({[](Sink&) {}}), "");
}

}  // namespace
}  // namespace corvid::prom
