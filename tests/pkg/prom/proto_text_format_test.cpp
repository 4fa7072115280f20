/*
 * Checks that the project's own text printer for metric families writes exactly what libprotobuf's
 * TextFormat printer writes, in multi-line and single-line mode. Families are gathered from
 * described cases, then printed twice: straight from the FamilyView, and through a protobuf
 * message filled from that same view, so both sides start from one source. Doubles and strings are
 * also compared alone, each wrapped in a message with a single field set. Fixed tables cover known
 * edge values, and generators with fixed seeds add random ones. The last test covers delivery in
 * pieces and a receiver that refuses.
 */
#include "pkg/prom/proto_text_format.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "metrics.pb.h"
#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom {
namespace {

namespace pb = io::prometheus::client;

// What libprotobuf's printer writes for `message`, in either mode.
std::string Printed(const google::protobuf::Message& message, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  std::string text;
  EXPECT_TRUE(printer.PrintToString(message, &text));
  return text;
}

// The MetricFamily message of `family`, built with libprotobuf.
pb::MetricFamily Message(const FamilyView& family) {
  pb::MetricFamily mf;
  mf.set_name(std::string(family.Name()));
  // Set even when empty: a help that is present but empty still prints as help: "", which the
  // spelled-out expectation below includes.
  mf.set_help(std::string(family.Help()));
  // The cast holds only while the numbers of MetricType agree with those of the protobuf enum.
  mf.set_type(static_cast<pb::MetricType>(family.Type()));
  family.ForEachSample([&](const SampleView& s) {
    pb::Metric* m = mf.add_metric();
    for (size_t l = 0; l < s.LabelCount(); ++l) {
      pb::LabelPair* lp = m->add_label();
      lp->set_name(std::string(s.LabelName(l)));
      lp->set_value(std::string(s.LabelValue(l)));
    }
    // The value goes into the submessage that matches the family's type; a type other than counter
    // or gauge is filled in as untyped.
    switch (family.Type()) {
      case MetricType::Counter:
        m->mutable_counter()->set_value(s.Value());
        break;
      case MetricType::Gauge:
        m->mutable_gauge()->set_value(s.Value());
        break;
      default:
        m->mutable_untyped()->set_value(s.Value());
        break;
    }
    // True keeps the walk going; false would end it after the first sample and leave the message
    // short.
    return true;
  });
  return mf;
}

// Prints through a PieceWriter without a size limit. The callback appends instead of assigning, so
// the result is right for any number of pieces, and Finish is needed because the end of the text
// stays in the writer's buffer until then.
std::string Ours(const FamilyView& family, bool singleLine) {
  std::string text;
  PieceWriter out(PieceWriter::kUnbounded, [&](std::string_view all) {
    text.append(all);
    return true;
  });
  EXPECT_TRUE(PrintProtoText(family, singleLine, out));
  EXPECT_TRUE(out.Finish());
  return text;
}

// Every family of `fams` prints as libprotobuf prints its message, in both
// modes; the number of families compared.
size_t ExpectSameAsLibprotobuf(const Families& fams) {
  for (size_t f = 0; f < fams.Size(); ++f) {
    const FamilyView family = fams.Family(f);
    const pb::MetricFamily mf = Message(family);
    for (const bool singleLine : {false, true}) {
      // EXPECT and not ASSERT, so that one differing family does not hide the others and the count
      // is still returned.
      EXPECT_EQ(Ours(family, singleLine), Printed(mf, singleLine))
          << family.Name() << (singleLine ? " (single line)" : "");
    }
  }
  return fams.Size();
}

// One sample of a case. Its labels stand in the order of FamilyCase::labelNames and must match
// them in number, or the sink refuses the sample.
struct Sample {
  std::vector<std::string> labels;
  double value;
};
// A family as plain data, from which GatherCases makes one Desc and its samples.
struct FamilyCase {
  std::string name;
  std::string help;
  std::vector<std::string> labelNames;
  MetricType type;
  std::vector<Sample> samples;
};

// Gathers `cases`, each family from its own description.
Families GatherCases(const std::vector<FamilyCase>& cases, std::deque<Desc>& descs) {
  // descs must come in empty, since descs[i] below is taken as the description of cases[i]. The
  // deque belongs to the caller, so the descriptions outlive this call, and appending to a deque
  // does not move the elements already in it.
  for (const FamilyCase& c : cases) descs.emplace_back(c.name, c.help, c.labelNames);
  Families fams;
  utils::Error err = testing::GatherFrom({[&](Sink& sink) {
                                           for (size_t i = 0; i < cases.size(); ++i) {
                                             for (const Sample& s : cases[i].samples) {
                                               // Views into the strings of `cases`, which stay in
                                               // place for the whole gathering.
                                               const std::vector<std::string_view> values(
                                                   s.labels.begin(), s.labels.end());
                                               sink.Add(descs[i], cases[i].type, values, s.value);
                                             }
                                           }
                                         }},
                                         fams);
  EXPECT_FALSE(err) << err.Message();
  return fams;
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Hand-picked families: no labels, empty texts, characters that need escapes, and values at the
// ends of the double range or without a short decimal form.
TEST(ProtoTextFormat, FamiliesPrintAsLibprotobufPrintsThem) {
  const std::vector<FamilyCase> cases = {
      {"no_labels", "", {}, MetricType::Gauge, {{{}, 1}}},
      {"empty_help_and_value", "", {"name"}, MetricType::Gauge, {{{""}, 0}}},
      {"counter_total",
       "with \"quotes\", 'apostrophes', \\ and a\nline feed",
       {"code", "method"},
       MetricType::Counter,
       {{{"200", "get"}, 7}, {{"500", "post"}, 1e21}}},
      {"untyped", "untyped help", {"k"}, MetricType::Untyped, {{{"v"}, kNan}}},
      {"values",
       "help with caf\xc3\xa9 and a tab\t",
       {"name", "type"},
       MetricType::Gauge,
       {{{"a", "inf"}, kInf},
        {{"b", "-inf"}, -kInf},
        {{"c", "-0"}, -0.0},
        {{"d", "denormal"}, std::numeric_limits<double>::denorm_min()},
        {{"e", "max"}, DBL_MAX},
        {{"f", "2^53+2"}, 9007199254740994.0},
        {{"g", "0.1"}, 0.1},
        {{"h", "1/3"}, 1.0 / 3}}},
      {"escapes",
       "",
       {"value"},
       MetricType::Gauge,
       {{{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6"}, 1},
        {{"\x01\x7f\r\n\t\"'\\ end"}, 2},
        {{std::string(300, 'x')}, 3},
        {{"\\x41 \\101 ?"}, 4}}},
  };
  std::deque<Desc> descs;
  const Families fams = GatherCases(cases, descs);
  // The count shows that no family was lost or merged with another on the way.
  EXPECT_EQ(ExpectSameAsLibprotobuf(fams), cases.size());

  // One spelled out, so that the comparison above cannot pass on an empty
  // print.
  for (size_t f = 0; f < fams.Size(); ++f) {
    // Looked up by name because families come out sorted: no_labels is the first case but the
    // fourth family.
    if (fams.Family(f).Name() != "no_labels") continue;
    EXPECT_EQ(Ours(fams.Family(f), false),
              "name: \"no_labels\"\nhelp: \"\"\ntype: GAUGE\nmetric {\n  gauge {\n"
              "    value: 1\n  }\n}\n");
    // Single-line mode ends with a space after the last brace, not with a line feed.
    EXPECT_EQ(Ours(fams.Family(f), true),
              "name: \"no_labels\" help: \"\" type: GAUGE metric { gauge { value: 1 } } ");
  }
}

// Random UTF-8 text: mostly ASCII (controls, quotes and backslashes
// included), some two-, three- and four-byte characters.
std::string RandomUtf8(std::mt19937_64& rng, size_t maxChars) {
  std::string out;
  // From 0 to maxChars characters, so up to four times as many bytes.
  const size_t n = rng() % (maxChars + 1);
  for (size_t i = 0; i < n; ++i) {
    uint32_t cp = 0;
    // Cases 0 to 2 take one draw in eight each, which leaves five in eight for ASCII.
    switch (rng() % 8) {
      case 0:
        cp = 0x80 + rng() % (0x800 - 0x80);
        break;
      case 1:
        // Surrogates, 0xD800 to 0xDFFF, are drawn again: they have no valid UTF-8 form, and a sink
        // refuses label values that are not UTF-8.
        do cp = 0x800 + rng() % (0x10000 - 0x800);
        while (cp >= 0xD800 && cp < 0xE000);
        break;
      case 2:
        cp = 0x10000 + rng() % (0x110000 - 0x10000);
        break;
      default:
        cp = rng() % 0x80;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      // The shift binds tighter than the bitwise or. U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29
      // = A9.
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Four, six and six bits: U+20AC gives E2 82 AC.
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      // Three, six, six and six bits: U+1F426 gives F0 9F 90 A6.
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// A random double of one of the kinds a metric takes: any bit pattern
// (NaNs, infinities, denormals included), a whole number, or a short
// decimal.
double RandomDouble(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0:
      return std::bit_cast<double>(rng());
    case 1:
      // The random shift of 0 to 63 bits spreads the numbers over all magnitudes; without it
      // nearly all would be close to 2^64.
      return static_cast<double>(rng() >> (rng() % 64));
    case 2:
      // A whole number from -1000000 to 1000000 over a power of ten up to 10^11, such as 1234 /
      // 10^4 = 0.1234. The cast to a signed type comes before the subtraction, which would wrap
      // around in unsigned arithmetic.
      return static_cast<double>(static_cast<int64_t>(rng() % 2000001) - 1000000) /
             std::pow(10.0, static_cast<double>(rng() % 12));
    default:  // near the denormal and overflow ends
      // A whole number below 2^53 times a power of two. With 2^-1074, numbers below 2^52 come out
      // denormal; with 2^971 the largest one is exactly DBL_MAX, and higher exponents can overflow
      // to infinity.
      return std::ldexp(static_cast<double>(rng() % (uint64_t{1} << 53)),
                        (rng() % 2 ? -1074 : 971) + static_cast<int>(rng() % 8));
  }
}

// Random help texts, label values, types and doubles through the whole path from sink to print.
// The fixed seed lets a failure be repeated.
TEST(ProtoTextFormat, RandomFamiliesPrintAsLibprotobufPrintsThem) {
  std::mt19937_64 rng(20270104);
  const MetricType types[] = {MetricType::Counter, MetricType::Gauge, MetricType::Untyped};
  std::vector<FamilyCase> cases;
  for (int f = 0; f < 60; ++f) {
    FamilyCase c;
    // Distinct names, so that each case stays a family of its own.
    c.name = "family_" + std::to_string(f);
    c.help = RandomUtf8(rng, 20);
    c.type = types[rng() % std::size(types)];
    const size_t labels = rng() % 5;
    for (size_t l = 0; l < labels; ++l) c.labelNames.push_back("l" + std::to_string(l));
    const size_t samples = 1 + rng() % 40;
    for (size_t s = 0; s < samples; ++s) {
      Sample sample;
      // The first label numbered, so that no two samples share their values.
      for (size_t l = 0; l < labels; ++l) {
        sample.labels.push_back(l == 0 ? std::to_string(s) + RandomUtf8(rng, 6)
                                       : RandomUtf8(rng, 12));
      }
      sample.value = RandomDouble(rng);
      c.samples.push_back(std::move(sample));
      // Without labels a family can hold one sample only; a second would be a duplicate and fail
      // the gathering.
      if (labels == 0) break;
    }
    cases.push_back(std::move(c));
  }
  std::deque<Desc> descs;
  EXPECT_EQ(ExpectSameAsLibprotobuf(GatherCases(cases, descs)), cases.size());
}

// What libprotobuf prints for a double value.
std::string PrintedDouble(double value) {
  pb::Gauge g;
  g.set_value(value);
  return Printed(g, true);
}

// AppendProtoTextDouble writes the bare number, so the field name and the closing space of
// single-line mode are added here to match PrintedDouble.
std::string OurDouble(double value) {
  std::string out = "value: ";
  AppendProtoTextDouble(value, out);
  return out + " ";
}

TEST(ProtoTextFormat, DoublesPrintAsLibprotobufPrintsThem) {
  // Both zeros, whole numbers around the switch to exponents, 2^53 and a literal that rounds to
  // it, the smallest and largest magnitudes, and NaNs that differ in sign and payload.
  const double table[] = {0,
                          -0.0,
                          1,
                          -1,
                          0.1,
                          0.3,
                          1.0 / 3,
                          2.0 / 3,
                          12,
                          100,
                          1e15,
                          1e16,
                          1e17,
                          123456789012345.0,
                          1234567890123456.0,
                          12345678901234567.0,
                          9007199254740992.0,
                          9007199254740993.0,
                          18446744073709551615.0,
                          1e21,
                          1e22,
                          1e300,
                          DBL_MAX,
                          -DBL_MAX,
                          DBL_MIN,
                          std::nextafter(DBL_MIN, 0.0),
                          std::numeric_limits<double>::denorm_min(),
                          -std::numeric_limits<double>::denorm_min(),
                          1e-310,
                          4.9406564584124654e-324,
                          1e-5,
                          1e-4,
                          0.0001234,
                          5e-324,
                          kInf,
                          -kInf,
                          kNan,
                          -kNan,
                          std::bit_cast<double>(uint64_t{0x7ff0000000000001}),
                          std::bit_cast<double>(uint64_t{0xfff8000000000001})};
  for (const double v : table) EXPECT_EQ(OurDouble(v), PrintedDouble(v)) << v;
  // 0.1 reads back exactly from its short form, while 1/3 takes 17 significant digits.
  EXPECT_EQ(OurDouble(0.1), "value: 0.1 ");
  EXPECT_EQ(OurDouble(1.0 / 3), "value: 0.33333333333333331 ");

  std::mt19937_64 rng(53);
  int differ = 0;
  for (int i = 0; i < 200000; ++i) {
    const double v = RandomDouble(rng);
    // The increment runs only on a mismatch, so differ counts them all while no more than ten are
    // reported.
    if (OurDouble(v) != PrintedDouble(v) && ++differ <= 10) {
      // The bit pattern identifies the value exactly, even for NaNs, and can be cast back to
      // reproduce the case.
      ADD_FAILURE() << std::bit_cast<uint64_t>(v) << ": " << OurDouble(v) << " against "
                    << PrintedDouble(v);
    }
  }
  EXPECT_EQ(differ, 0);
}

// What libprotobuf prints for a string field holding `bytes`.
std::string PrintedString(const std::string& bytes) {
  pb::LabelPair lp;
  lp.set_name(bytes);
  return Printed(lp, true);
}

// AppendProtoTextEscaped writes no quotes, so they are added here with the field name and the
// closing space.
std::string OurString(const std::string& bytes) {
  std::string out = "name: \"";
  AppendProtoTextEscaped(bytes, out);
  return out + "\" ";
}

TEST(ProtoTextFormat, StringsEscapeAsLibprotobufEscapesThem) {
  // The string with a NUL is given its length of 10; built from the bare literal it would end
  // after "nul".
  const std::string table[] = {"",
                               "plain",
                               "\"quoted\"",
                               "it's",
                               "back\\slash",
                               "\n\r\t",
                               std::string("nul\0inside", 10),
                               "\x7f\x1b",
                               "caf\xc3\xa9",
                               "\xff\xfe not UTF-8 \xc3",
                               "\\0 1 \\x41A",
                               std::string(5000, 'y')};
  for (const std::string& s : table) EXPECT_EQ(OurString(s), PrintedString(s)) << s;
  // Bytes without a short escape become three octal digits, and UTF-8 is escaped byte by byte: C3
  // A9 gives \303\251.
  EXPECT_EQ(OurString("a\"\\\n\x01\xc3\xa9"), "name: \"a\\\"\\\\\\n\\001\\303\\251\" ");
  for (int c = 0; c < 256; ++c) {
    // Each byte value stands before a digit, where an escape of fewer than three octal digits
    // would read on: \1 followed by 0 would mean \10.
    const std::string s = {'a', static_cast<char>(c), '0'};
    EXPECT_EQ(OurString(s), PrintedString(s)) << c;
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 24, '\0');
    // Half the draws take any byte and half a printable one, 0x20 to 0x7E, so escaped and plain
    // stretches mix.
    for (char& c : s) c = static_cast<char>(rng() % 2 ? rng() % 256 : 0x20 + rng() % 0x5F);
    ASSERT_EQ(OurString(s), PrintedString(s));
  }
}

TEST(ProtoTextFormat, PiecesBetweenMetricsJoinToTheWholePrint) {
  std::vector<FamilyCase> cases = {{"many", "help", {"name"}, MetricType::Gauge, {}}};
  // Each metric prints as roughly 87 bytes, so a hundred of them make far more than ten pieces at
  // a limit of 256.
  for (int i = 0; i < 100; ++i) cases[0].samples.push_back({{"c" + std::to_string(i)}, 1.0 * i});
  std::deque<Desc> descs;
  const Families fams = GatherCases(cases, descs);
  ASSERT_EQ(fams.Size(), 1u);
  const std::string whole = Ours(fams.Family(0), false);

  std::string joined;
  int pieces = 0;
  PieceWriter writer(256, [&](std::string_view p) {
    joined.append(p);
    ++pieces;
    return true;
  });
  ASSERT_TRUE(PrintProtoText(fams.Family(0), false, writer));
  EXPECT_GT(pieces, 10);
  // PrintProtoText leaves the tail to the caller, so that a further family could share the piece;
  // Finish hands it over.
  EXPECT_TRUE(writer.Buffer().ends_with("}\n}\n")) << "the family's end stays in the buffer";
  ASSERT_TRUE(writer.Finish());
  EXPECT_EQ(joined, whole);

  int calls = 0;
  // Accepts the first piece and refuses the second. Exactly two calls mean that printing stopped
  // at the refusal and offered nothing more.
  PieceWriter refusing(256, [&](std::string_view) { return ++calls < 2; });
  EXPECT_FALSE(PrintProtoText(fams.Family(0), false, refusing));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace corvid::prom
