/*
 * Tests how samples from several collectors become sorted, checked families, and which collectors
 * a Registry takes. Collectors are mostly lambdas that write into a Sink; GatherFrom runs them for
 * one gathering, while tests that gather repeatedly or check registration use a Registry of their
 * own. Lines turns the result into text, so that order, labels and values are compared at once.
 * Failed gatherings are checked for their exact message and, in most cases, for leaving no
 * families behind. Further tests cover rows added in bulk, large numbers of label values,
 * collectors on several threads, and refused registrations.
 */
#include "pkg/prom/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pkg/utils/number.h"
#include "tests/pkg/prom/test_collector.h"

namespace corvid::prom {
namespace {

using testing::GatherFrom;
using testing::MakeCollector;

// One line per sample, "name{v1,v2} value", in the order the families give.
std::vector<std::string> Lines(const Families& fams) {
  std::vector<std::string> out;
  for (size_t f = 0; f < fams.Size(); ++f) {
    const FamilyView fam = fams.Family(f);
    for (size_t i = 0; i < fam.Size(); ++i) {
      const SampleView s = fam.Sample(i);
      std::string line(fam.Name());
      line += '{';
      for (size_t l = 0; l < s.LabelCount(); ++l) {
        // The comma goes before each value but the first, so a sample without labels reads "name{}
        // 1".
        if (l > 0) line += ',';
        line += s.LabelValue(l);
      }
      line += "} ";
      utils::AppendFloat(line, s.Value());
      out.push_back(line);
    }
  }
  return out;
}

// Descriptions shared by the tests below. They are const and live as long as the program, so
// collectors on several threads can use them and no gathered family outlives them.
const Desc kCpu("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
const Desc kMem("lxc_mem_usage", "lxc mem usage", {"name", "type"});
const Desc kStatus("exporter_status", "exporter status", {});

// Samples are emitted out of order on purpose, with families interleaved, so the expected order
// can come only from sorting.
TEST(Gather, SortsFamiliesByNameAndSamplesByLabelValuesBytewise) {
  Families fams;
  auto err = GatherFrom({[](Sink& s) {
                          s.Gauge(kMem, {"web", "cache"}, 1);
                          s.Gauge(kMem, {"db", "cache"}, 2);
                          s.Gauge(kStatus, {}, 1);
                          s.Gauge(kCpu, {"web", "user"}, 3);
                          s.Gauge(kCpu, {"web", "system"}, 4);
                          s.Gauge(kCpu, {"Web", "user"}, 5);     // upper case sorts first
                          s.Gauge(kCpu, {"w\xc3\xa9", "a"}, 6);  // UTF-8 after ASCII
                          s.Gauge(kCpu, {"we", "z"}, 7);         // a prefix sorts first
                        }},
                        fams);
  ASSERT_FALSE(err) << err.Message();
  // Bytes compare as unsigned: 'W' (0x57) comes before 'w' (0x77), and 0xC3 after 'e' (0x65). With
  // signed chars 0xC3 would be negative and the last cpu line would move before "we".
  EXPECT_EQ(Lines(fams), (std::vector<std::string>{
                             "exporter_status{} 1",
                             "lxc_cpu_usage{Web,user} 5",
                             "lxc_cpu_usage{we,z} 7",
                             "lxc_cpu_usage{web,system} 4",
                             "lxc_cpu_usage{web,user} 3",
                             "lxc_cpu_usage{w\xc3\xa9,a} 6",
                             "lxc_mem_usage{db,cache} 2",
                             "lxc_mem_usage{web,cache} 1",
                         }));
  // Guards the Family(1) calls that follow, which need the expected family order.
  ASSERT_EQ(fams.Size(), 3u);
  EXPECT_EQ(fams.Family(1).Help(), "lxc cpu usage");
  EXPECT_EQ(fams.Family(1).Type(), MetricType::Gauge);
  EXPECT_EQ(fams.SampleCount(), 8u);
}

TEST(Gather, MergesCollectorsIntoFamiliesByName) {
  // Two descriptions of one name (from two collectors) make one family.
  const Desc cpuAgain("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
  Families fams;
  auto err = GatherFrom({[](Sink& s) {
                           s.Gauge(kCpu, {"b", "x"}, 1);
                         },
                         [&](Sink& s) {
                           // Collected second but sorted first, so the merged family cannot simply
                           // be the two outputs one after the other.
                           s.Gauge(cpuAgain, {"a", "x"}, 2);
                         }},
                        fams);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Lines(fams),
            (std::vector<std::string>{"lxc_cpu_usage{a,x} 2", "lxc_cpu_usage{b,x} 1"}));
  EXPECT_EQ(fams.Size(), 1u);
}

// Collectors that emit in order hand over runs that gathering only merges;
// the result must be the same as for any other order, and a duplicate must
// still be found wherever its twin sits.
TEST(Gather, MergesOrderedRunsAndStillFindsDuplicates) {
  // Equal in content to kCpu but a separate object, so samples must be matched by the family's
  // name and not by the address of its Desc.
  const Desc cpuAgain("lxc_cpu_usage", "lxc cpu usage", {"name", "type"});
  // One scenario: the collectors, and either the expected lines or the duplicate that must be
  // reported.
  struct Case {
    const char* name;
    std::vector<std::function<void(Sink&)>> collectors;
    std::vector<std::string> want;  // empty: the gathering fails with `twin`
    const char* twin = "";          // name label and value of the duplicate
  } cases[] = {
      {"one ordered run per family",
       {[](Sink& s) {
         // Already in final order, by family and within each family, so nothing has to move.
         s.Gauge(kCpu, {"a", "system"}, 1);
         s.Gauge(kCpu, {"a", "user"}, 2);
         s.Gauge(kCpu, {"b", "system"}, 3);
         s.Gauge(kMem, {"a", "anon"}, 4);
       }},
       {"lxc_cpu_usage{a,system} 1", "lxc_cpu_usage{a,user} 2", "lxc_cpu_usage{b,system} 3",
        "lxc_mem_usage{a,anon} 4"}},
      {"ordered runs of one name that follow one another",
       {[](Sink& s) {
          s.Gauge(kCpu, {"c", "x"}, 3);
        },
        [&](Sink& s) {
          // This run lies wholly before the sample of the first collector: the runs do not
          // overlap, but they must change places.
          s.Gauge(cpuAgain, {"a", "x"}, 1);
          s.Gauge(cpuAgain, {"b", "x"}, 2);
        }},
       {"lxc_cpu_usage{a,x} 1", "lxc_cpu_usage{b,x} 2", "lxc_cpu_usage{c,x} 3"}},
      {"ordered runs of one name that interleave",
       {[](Sink& s) {
          s.Gauge(kCpu, {"a", "x"}, 1);
          s.Gauge(kCpu, {"c", "x"}, 3);
        },
        [&](Sink& s) {
          // b falls between a and c of the first run and d after them, so the result has to switch
          // between the runs at each sample.
          s.Gauge(cpuAgain, {"b", "x"}, 2);
          s.Gauge(cpuAgain, {"d", "x"}, 4);
        }},
       {"lxc_cpu_usage{a,x} 1", "lxc_cpu_usage{b,x} 2", "lxc_cpu_usage{c,x} 3",
        "lxc_cpu_usage{d,x} 4"}},
      {"one name in two pieces of one run",
       {[](Sink& s) {
         // The collector comes back to kCpu after kMem, so one sink holds two separate pieces of
         // the family, and the later piece sorts first.
         s.Gauge(kCpu, {"b", "x"}, 2);
         s.Gauge(kMem, {"a", "x"}, 5);
         s.Gauge(kCpu, {"a", "x"}, 1);
       }},
       {"lxc_cpu_usage{a,x} 1", "lxc_cpu_usage{b,x} 2", "lxc_mem_usage{a,x} 5"}},
      {"ordered runs whose last and first samples are twins",
       {[](Sink& s) {
          s.Gauge(kCpu, {"a", "x"}, 1);
          s.Gauge(kCpu, {"b", "x"}, 2);
        },
        [&](Sink& s) {
          // The first run ends with b and this one starts with it. Each run is free of duplicates
          // on its own, so the twins show only where the two meet.
          s.Gauge(cpuAgain, {"b", "x"}, 2);
          s.Gauge(cpuAgain, {"c", "x"}, 3);
        }},
       {},
       "b\" > label:<name:\"type\" value:\"x\" > gauge:<value:2"},
      {"twins inside one ordered run",
       {[](Sink& s) {
         // Equal neighbours still count as not descending, so a check for order alone would let
         // this run pass; the twins must be found even when no sorting is needed.
         s.Gauge(kCpu, {"a", "x"}, 1);
         s.Gauge(kCpu, {"a", "x"}, 1);
         s.Gauge(kCpu, {"b", "x"}, 2);
       }},
       {},
       "a\" > label:<name:\"type\" value:\"x\" > gauge:<value:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Families fams;
    const utils::Error err = GatherFrom(c.collectors, fams);
    // An empty want marks a case that must fail, so these cases leave the loop body early.
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      // The fixed text stops inside the first label value and twin carries on from there. For the
      // last case the middle reads value:"a" > label:<name:"type" value:"x" > gauge:<value:1 > }.
      EXPECT_EQ(err.Message(),
                std::string("1 error(s) occurred:\n* collected metric \"lxc_cpu_usage\" { "
                            "label:<name:\"name\" value:\"") +
                    c.twin + " > } was collected before with the same name and label values");
      // A failed gathering hands over nothing, not even the samples that were fine.
      EXPECT_TRUE(fams.Empty());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Lines(fams), c.want);
    EXPECT_EQ(fams.SampleCount(), c.want.size());
  }
}

// No collectors, and collectors that emit nothing, are both a success with an empty result and not
// an error.
TEST(Gather, NothingCollectedGivesNoFamilies) {
  Families fams;
  EXPECT_FALSE(GatherFrom({}, fams));
  EXPECT_TRUE(fams.Empty());
  EXPECT_FALSE(GatherFrom({[](Sink&) {}, [](Sink&) {}}, fams));
  EXPECT_TRUE(fams.Empty());
}

// A set of collectors whose gathering must fail, and the whole message expected from it.
struct FailureCase {
  const char* name;
  std::vector<std::function<void(Sink&)>> collectors;
  std::string want;
};

// The two differ only in their help. In the case that uses both, the second collector's sample "1"
// sorts before the first one's "2", yet help "x" is the one that counts: collection order decides,
// not sort order.
const Desc kHelpX("m", "x", {"k"});
const Desc kHelpY("m", "y", {"k"});

// Each case compares the complete message, including the count in its first line, the order of the
// errors and the way the refused sample is written out.
TEST(Gather, FailsOnInconsistentSamples) {
  const FailureCase cases[] = {
      {"duplicate in one collector",
       {[](Sink& s) {
         // The twins are kept apart by c2, so comparing each sample with the one emitted just
         // before it would miss them.
         s.Gauge(kCpu, {"c1", "usage"}, 100);
         s.Gauge(kCpu, {"c2", "usage"}, 1);
         s.Gauge(kCpu, {"c1", "usage"}, 100);
       }},
       "1 error(s) occurred:\n* collected metric \"lxc_cpu_usage\" { label:<name:\"name\" "
       "value:\"c1\" > label:<name:\"type\" value:\"usage\" > gauge:<value:100 > } was collected "
       "before with the same name and label values"},
      {"duplicate across collectors",
       {[](Sink& s) { s.Gauge(kStatus, {}, 1); }, [](Sink& s) { s.Gauge(kStatus, {}, 1); }},
       "1 error(s) occurred:\n* collected metric \"exporter_status\" { gauge:<value:1 > } was "
       "collected before with the same name and label values"},
      {"label value not UTF-8",
       {[](Sink& s) {
         // The bad byte must come out as the readable escape \xff in the message, not as a raw
         // byte.
         s.Gauge(kCpu, {"c\xff", "usage"}, 1);
       }},
       "1 error(s) occurred:\n* label value \"c\\xff\" is not valid UTF-8"},
      {"too few label values",
       {[](Sink& s) { s.Gauge(kCpu, {"a"}, 1); }},
       "1 error(s) occurred:\n* inconsistent label cardinality: expected 2 label values but got "
       "1"},
      {"too many label values",
       {[](Sink& s) { s.Gauge(kStatus, {"a"}, 1); }},
       "1 error(s) occurred:\n* inconsistent label cardinality: expected 0 label values but got "
       "1"},
      {"help differs between collectors; the first collected one counts",
       {[](Sink& s) { s.Gauge(kHelpX, {"2"}, 2); }, [](Sink& s) { s.Gauge(kHelpY, {"1"}, 1); }},
       "1 error(s) occurred:\n* collected metric \"m\" { label:<name:\"k\" value:\"1\" > "
       "gauge:<value:1 > } has help \"y\" but should have \"x\""},
      {"type differs between collectors",
       {[](Sink& s) { s.Gauge(kHelpX, {"1"}, 1); },
        [](Sink& s) {
          const std::string_view v[] = {"2"};
          // Same Desc as in the first collector, so name, help and labels agree and only the type
          // is in conflict. The value 2.5 shows that the message prints the sample of the second
          // collector.
          s.Add(kHelpX, MetricType::Counter, v, 2.5);
        }},
       "1 error(s) occurred:\n* collected metric \"m\" { label:<name:\"k\" value:\"2\" > "
       "counter:<value:2.5 > } has type counter but should have gauge"},
      {"collector failure",
       {[](Sink& s) { s.Fail(utils::Error("reading failed")); }},
       "1 error(s) occurred:\n* reading failed"},
      {"summary cannot be a constant sample",
       {[](Sink& s) { s.Add(kStatus, MetricType::Summary, {}, 1); }},
       "1 error(s) occurred:\n* metric \"exporter_status\": a constant sample can only be a "
       "counter, a gauge or untyped"},
      {"several errors, collector failures first",
       {[](Sink& s) {
          // This collector comes first, but its duplicate is listed after "boom": failures that
          // collectors report themselves go before the errors found while merging.
          s.Gauge(kStatus, {}, 1);
          s.Gauge(kStatus, {}, 1);
        },
        [](Sink& s) { s.Fail(utils::Error("boom")); }},
       "2 error(s) occurred:\n* boom\n* collected metric \"exporter_status\" { gauge:<value:1 > } "
       "was collected before with the same name and label values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Families fams;
    utils::Error err = GatherFrom(c.collectors, fams);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(fams.Empty());
    // Checked besides Empty, so that no count of samples is left over from the failed gathering.
    EXPECT_EQ(fams.SampleCount(), 0u);
  }
}

TEST(Gather, SameValuesUnderOtherLabelNamesAreNoDuplicates) {
  // m{a="x"} and m{b="x"} are different series; only the repeated m{a="x"}
  // is a duplicate, even though m{b="x"} was collected between the two.
  const Desc a("m", "h", {"a"});
  // Same name and help as `a`, but another label name, which is allowed within one family.
  const Desc b("m", "h", {"b"});
  Families fams;
  auto err = GatherFrom({[&](Sink& s) {
                          s.Gauge(a, {"x"}, 1);
                          s.Gauge(b, {"x"}, 2);
                        }},
                        fams);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fams.SampleCount(), 2u);

  err = GatherFrom({[&](Sink& s) {
                     s.Gauge(a, {"x"}, 1);
                     s.Gauge(b, {"x"}, 2);
                     // The message shows value 3, so of two twins the one collected later is the
                     // one reported.
                     s.Gauge(a, {"x"}, 3);
                   }},
                   fams);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "1 error(s) occurred:\n* collected metric \"m\" { label:<name:\"a\" value:\"x\" > "
            "gauge:<value:3 > } was collected before with the same name and label values");
}

// The registry and the Families object are both used again after a failure, so anything left in
// either would show up in the second result.
TEST(Gather, FailureOfOneGatheringLeavesTheNextUnaffected) {
  Registry reg;
  // Atomic because a collector may run on another thread than the test.
  std::atomic<bool> broken{true};
  // Register returns an error that is true on failure, so ASSERT_FALSE means that the collector
  // was taken.
  ASSERT_FALSE(reg.Register(MakeCollector([&](Sink& s) {
    s.Gauge(kStatus, {}, 1);
    // A second sample without labels has the same identity as the first, which makes the gathering
    // fail while broken is set.
    if (broken) s.Gauge(kStatus, {}, 1);
  })));
  Families fams;
  EXPECT_TRUE(reg.Gather(fams));
  broken = false;
  ASSERT_FALSE(reg.Gather(fams));
  EXPECT_EQ(Lines(fams), std::vector<std::string>{"exporter_status{} 1"});
}

// A collector that throws fails the gathering with what it threw, whether it
// ran on the gathering's thread or on a thread of its own, and the next
// gathering runs as usual.
TEST(Gather, ACollectorThatThrowsFailsTheGatheringOnly) {
  // Collector 0 runs on the gathering thread and collector 1 on another one, as the concurrency
  // test below checks, so the two rounds cover both places.
  for (const size_t thrower : {0, 1}) {
    Registry reg;
    std::atomic<bool> broken{true};
    for (size_t i = 0; i < 2; ++i) {
      // i is captured by value, since the loop variable is gone by the time Gather runs; the
      // captured references all outlive the registry's use of them here.
      ASSERT_FALSE(reg.Register(MakeCollector([&, i](Sink& s) {
        if (i == thrower && broken) throw std::runtime_error("out of luck");
        if (i == 0) {
          s.Gauge(kStatus, {}, 1);
        } else {
          s.Gauge(kCpu, {"a", "x"}, 1);
        }
      })));
    }
    Families fams;
    const utils::Error err = reg.Gather(fams);
    ASSERT_TRUE(err) << "thrower " << thrower;
    // Exactly one error is reported, and it carries the text of the exception. The other collector
    // succeeded, but its sample is dropped with the rest.
    EXPECT_EQ(err.Message(), "1 error(s) occurred:\n* collector failed: out of luck");
    EXPECT_TRUE(fams.Empty());
    broken = false;
    ASSERT_FALSE(reg.Gather(fams));
    EXPECT_EQ(Lines(fams),
              (std::vector<std::string>{"exporter_status{} 1", "lxc_cpu_usage{a,x} 1"}));
  }
}

// Bounds of the encoding on both sides: the highest code point passes and the next one does not,
// and overlong, cut off and surrogate sequences are refused.
TEST(Sink, AcceptsOnlyWellFormedUtf8LabelValues) {
  const Desc d("m", "h", {"v"});
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain-ascii_1", true},
      {"caf\xc3\xa9", true},           // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xf0\x9f\x98\x80", true},      // U+1F600
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {"\xff", false},                 // never valid
      {"\x80", false},                 // stray continuation byte
      {"\xc0\xaf", false},             // overlong "/"
      {"\xe0\x80\xaf", false},         // overlong "/"
      {"\xed\xa0\x80", false},         // surrogate U+D800
      {"\xf4\x90\x80\x80", false},     // above U+10FFFF
      {"\xe2\x82", false},             // truncated
      {std::string("a\0b", 3), true},  // NUL is UTF-8
  };
  for (const auto& c : cases) {
    // PrintToString shows unprintable bytes as escapes, so a failing value can be recognised in
    // the test output.
    SCOPED_TRACE(::testing::PrintToString(c.value));
    Families fams;
    auto err = GatherFrom({[&](Sink& s) { s.Gauge(d, {c.value}, 1); }}, fams);
    // The message is part of the output, so an unexpected refusal gives its reason.
    EXPECT_EQ(!err, c.valid) << err.Message();
    if (c.valid) {
      ASSERT_EQ(fams.SampleCount(), 1u);
      // An accepted value must come back byte for byte, including the one with a NUL in the
      // middle, which would be cut short if it were handled as a C string.
      EXPECT_EQ(fams.Family(0).Sample(0).LabelValue(0), c.value);
    }
  }
}

TEST(Sink, AddRowsGathersWhatAddGivesRowByRow) {
  // Rows share their first label values; whatever one Add per row would give,
  // samples or the errors of refused rows, AddRows gives the same.
  const Desc three("m", "h", {"a", "b", "c"});
  // One call of AddRows: shared holds the leading label values and rows the last one, so a valid
  // call has shared.size() + 1 equal to the number of label names. With `three` and a single
  // shared value only two of three labels are given, and the call must fail as the separate Adds
  // do.
  struct Case {
    const char* name;
    const Desc* desc;
    std::vector<std::string> shared;
    std::vector<std::string> rows;
  } cases[] = {
      {"plain rows", &kCpu, {"web"}, {"system", "usage", "user"}},
      {"row value not UTF-8", &kCpu, {"web"}, {"a", "b\xff", "c", "d\xfe"}},
      {"shared value not UTF-8", &kCpu, {"w\xff"}, {"a", "b"}},
      {"too few shared values", &three, {"x"}, {"a", "b"}},
      {"repeated row", &kCpu, {"web"}, {"a", "a"}},
      {"no rows", &kCpu, {"web"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> shared(c.shared.begin(), c.shared.end());
    const std::vector<std::string_view> rows(c.rows.begin(), c.rows.end());
    std::vector<double> values;
    // Values 0.5, 1.5 and so on differ by row, so a value that ends up at the wrong row is
    // noticed.
    for (size_t i = 0; i < rows.size(); ++i) values.push_back(static_cast<double>(i) + 0.5);
    Families byRows, byAdd;
    const utils::Error rowsErr = GatherFrom(
        {[&](Sink& s) { s.AddRows(*c.desc, MetricType::Gauge, shared, rows, values); }}, byRows);
    const utils::Error addErr = GatherFrom(
        {[&](Sink& s) {
          for (size_t i = 0; i < rows.size(); ++i) {
            // Each row needs a fresh copy of the shared values, with the row's own value appended
            // as the last label.
            std::vector<std::string_view> labels = shared;
            labels.push_back(rows[i]);
            s.Add(*c.desc, MetricType::Gauge, labels, values[i]);
          }
        }},
        byAdd);
    // Compared in every case: on success both messages must be alike as well, and on failure the
    // number, order and wording of the errors must agree, such as those for the two bad rows among
    // four.
    EXPECT_EQ(rowsErr.Message(), addErr.Message());
    EXPECT_EQ(Lines(byRows), Lines(byAdd));
  }
  // One row array for several containers, as the container collectors call
  // it, with another array between.
  Families fams;
  const std::string_view web[] = {"web"};
  const std::string_view db[] = {"db"};
  const std::string_view rows[] = {"b", "a"};
  // Only one row, though `values` holds two numbers: the expected lines contain just {db,c} with
  // the first value, 1.
  const std::string_view other[] = {"c"};
  const double values[] = {1, 2};
  ASSERT_FALSE(GatherFrom({[&](Sink& s) {
                            // The same row array is passed with different shared values, then with
                            // another description after `other` was used. Its texts must be paired
                            // with the right container each time.
                            s.AddRows(kCpu, MetricType::Gauge, web, rows, values);
                            s.AddRows(kCpu, MetricType::Gauge, db, rows, values);
                            s.AddRows(kMem, MetricType::Gauge, db, other, values);
                            s.AddRows(kMem, MetricType::Gauge, web, rows, values);
                          }},
                          fams));
  // Rows were given as b, a with values 1, 2, so after sorting a comes first and still carries 2.
  EXPECT_EQ(Lines(fams), (std::vector<std::string>{
                             "lxc_cpu_usage{db,a} 2", "lxc_cpu_usage{db,b} 1",
                             "lxc_cpu_usage{web,a} 2", "lxc_cpu_usage{web,b} 1",
                             "lxc_mem_usage{db,c} 1", "lxc_mem_usage{web,a} 2",
                             "lxc_mem_usage{web,b} 1"}));

  // One array whose views change between calls is new each time.
  ASSERT_FALSE(GatherFrom({[&](Sink& s) {
                            // The address and size of this array stay the same while its contents
                            // change. If rows were recognised by address alone, the second call
                            // would yield a and b again and fail as duplicates instead of giving c
                            // and d.
                            std::string_view reused[2];
                            const char* const names[][2] = {{"a", "b"}, {"c", "d"}};
                            for (const auto& pair : names) {
                              reused[0] = pair[0];
                              reused[1] = pair[1];
                              s.AddRows(kCpu, MetricType::Gauge, web, reused, values);
                            }
                          }},
                          fams));
  EXPECT_EQ(Lines(fams), (std::vector<std::string>{
                             "lxc_cpu_usage{web,a} 1", "lxc_cpu_usage{web,b} 2",
                             "lxc_cpu_usage{web,c} 1", "lxc_cpu_usage{web,d} 2"}));
}

TEST(Gather, MoreLabelValuesThanTwoBytesNumberKeepTheirSamples) {
  // 40,000 containers with two rows each store more than 65,536 distinct
  // texts: the first are numbered in two bytes, the rest after the switch in
  // four. The second gathering knows the count beforehand.
  constexpr int kContainers = 40000;
  std::vector<std::string> names;
  // Adding 100000 gives all names the same width, c100000 to c139999, so their byte order is their
  // numeric order and the checks below can compute a sample's position.
  for (int c = 0; c < kContainers; ++c) names.push_back("c" + std::to_string(100000 + c));
  Registry reg;
  ASSERT_FALSE(reg.Register(MakeCollector([&](Sink& s) {
    for (int c = 0; c < kContainers; ++c) {
      const std::string_view shared[] = {names[c]};
      // The row label is the name counted from the other end, so container 0 gets c139999. The two
      // labels differ in each sample, and swapping them or taking a neighbour's would be noticed.
      const std::string_view rows[] = {names[kContainers - 1 - c], "z"};
      const double values[] = {static_cast<double>(c), -static_cast<double>(c)};
      s.AddRows(kCpu, MetricType::Gauge, shared, rows, values);
    }
  })));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A new Families for each round; only the registry carries over from the first gathering to
    // the second.
    Families fams;
    ASSERT_FALSE(reg.Gather(fams));
    ASSERT_EQ(fams.Size(), 1u);
    const FamilyView f = fams.Family(0);
    ASSERT_EQ(f.Size(), 2u * kContainers);
    int wrong = 0;
    for (int c = 0; c < kContainers; ++c) {
      // Each container has two neighbouring samples. Names start with 'c' and so sort before "z",
      // which puts the named row at 2c and the "z" row at 2c + 1.
      const SampleView row = f.Sample(2 * static_cast<size_t>(c));
      const SampleView z = f.Sample(2 * static_cast<size_t>(c) + 1);
      if (row.LabelValue(0) != names[c] || row.LabelValue(1) != names[kContainers - 1 - c] ||
          row.Value() != c || z.LabelValue(0) != names[c] || z.LabelValue(1) != "z" ||
          z.Value() != -c) {
        // Counted instead of reported one by one, as a systematic error would otherwise print up
        // to 40,000 failures.
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(Gather, RowsPastTwoByteNumbersAfterAShortFirstRowKeepTheirValues) {
  // 65,534 texts come first; then one call's shared value is one of them and
  // its rows are numbered 65,534, 65,535 and 65,536: only a later row needs
  // four bytes, after the first row went in with two.
  const Desc one("one", "one label", {"v"});
  std::vector<std::string> texts;
  // The texts t0 to t65533 fill the numbers 0 to 65,533, which brings the next new text right up
  // to the two-byte limit.
  for (int i = 0; i < 65534; ++i) texts.push_back("t" + std::to_string(i));
  Families fams;
  ASSERT_FALSE(GatherFrom({[&](Sink& s) {
                            for (const std::string& t : texts) s.Gauge(one, {t}, 1);
                            // t65533 was stored already, so it takes no new number and r0 is the
                            // first new text of the call.
                            const std::string_view shared[] = {texts.back()};
                            const std::string_view rows[] = {"r0", "r1", "r2", "r3"};
                            const double values[] = {0, 1, 2, 3};
                            s.AddRows(kCpu, MetricType::Gauge, shared, rows, values);
                          }},
                          fams));
  ASSERT_EQ(fams.Size(), 2u);
  // Collected last, yet first here, because "lxc_cpu_usage" sorts before "one".
  const FamilyView cpu = fams.Family(0);
  ASSERT_EQ(cpu.Name(), "lxc_cpu_usage");
  ASSERT_EQ(cpu.Size(), 4u);
  for (size_t i = 0; i < cpu.Size(); ++i) {
    const SampleView s = cpu.Sample(i);
    // The shared value must be right in each row, both in those before the change of width and in
    // those after it.
    EXPECT_EQ(s.LabelValue(0), texts.back());
    EXPECT_EQ(s.LabelValue(1), "r" + std::to_string(i));
    EXPECT_EQ(s.Value(), static_cast<double>(i));
  }
}

// Four collectors each record their thread, emit 5,000 samples and then linger, so the test can
// see that they overlapped and that none of their samples got mixed up.
TEST(Gather, RunsCollectorsConcurrentlyEachWithItsOwnBuffer) {
  constexpr int kCollectors = 4;
  constexpr int kPerCollector = 5000;
  // Held by pointer, so each Desc stays at its address while the vector grows.
  std::vector<std::unique_ptr<Desc>> descs;
  for (int c = 0; c < kCollectors; ++c) {
    descs.push_back(
        std::make_unique<Desc>("m" + std::to_string(c), "h", std::vector<std::string>{"i"}));
  }
  Registry reg;
  // Sized beforehand: each collector writes only its own element, so no lock is needed, and the
  // test reads them after Gather has returned.
  std::vector<std::thread::id> ran(kCollectors);
  // running counts the collectors that are inside their function now, peak the most there have
  // been at one time.
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  for (int c = 0; c < kCollectors; ++c) {
    ASSERT_FALSE(reg.Register(MakeCollector([&, c](Sink& s) {
      ran[c] = std::this_thread::get_id();
      const int now = ++running;
      int p = peak.load();
      // Raises peak to now unless it is higher already. A failed exchange loads the current value
      // into p, so if another thread has stored 3 while this one tries to store 2, the loop ends
      // and the 3 stays.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      // Emit in descending order so that sorting has work to do.
      for (int i = kPerCollector - 1; i >= 0; --i) {
        const std::string v = std::to_string(i);
        s.Gauge(*descs[c], {v}, i);
      }
      // Stay a while so the others overlap with this one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      // Ends as soon as all four have been seen together. The deadline keeps the test from hanging
      // if they run one after another; the check of peak then fails instead.
      while (peak.load() < kCollectors && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      --running;
    })));
  }

  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  // The first registered collector runs on the thread that called Gather.
  EXPECT_EQ(ran[0], std::this_thread::get_id());
  std::set<std::thread::id> ids(ran.begin(), ran.end());
  // Four different ids, the caller's included. Ids can be used again once a thread has ended, so
  // this count goes together with the peak check, which shows that all four were alive at once.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kCollectors));
  EXPECT_EQ(peak.load(), kCollectors);

  ASSERT_EQ(fams.Size(), static_cast<size_t>(kCollectors));
  for (int c = 0; c < kCollectors; ++c) {
    const FamilyView fam = fams.Family(c);
    EXPECT_EQ(fam.Name(), "m" + std::to_string(c));
    ASSERT_EQ(fam.Size(), static_cast<size_t>(kPerCollector));
    for (size_t i = 1; i < fam.Size(); ++i) {
      // Strictly less, so this rules out repeated samples as well as wrong order. The comparison
      // is by bytes, where "10" comes before "2".
      ASSERT_LT(fam.Sample(i - 1).LabelValue(0), fam.Sample(i).LabelValue(0));
    }
    // Label values stay with their own sample's value.
    for (size_t i = 0; i < fam.Size(); i += 997) {
      const SampleView s = fam.Sample(i);
      EXPECT_EQ(std::to_string(static_cast<int>(s.Value())), s.LabelValue(0));
    }
  }
}

// Three runs give samples of one family that merge into several segments:
// walking them gives every sample of Sample(i) in the same order, and a
// false from the callback stops the walk there.
TEST(Gather, ForEachSampleWalksTheSamplesOfSampleIInOrder) {
  Families fams;
  ASSERT_FALSE(GatherFrom({[](Sink& s) {
                             // The three runs take every third number each. The added 10 keeps the
                             // names at two digits, c10 to c39, so they sort in the order of their
                             // values and neighbours in the result come from different runs.
                             for (int i = 0; i < 30; i += 3)
                               s.Gauge(kCpu, {"c" + std::to_string(i + 10), "a"}, i);
                           },
                           [](Sink& s) {
                             for (int i = 1; i < 30; i += 3)
                               s.Gauge(kCpu, {"c" + std::to_string(i + 10), "a"}, i);
                             // A second family, so the walk is also checked to stay within its own
                             // samples.
                             s.Gauge(kMem, {"x", "y"}, 1);
                           },
                           [](Sink& s) {
                             for (int i = 2; i < 30; i += 3)
                               s.Gauge(kCpu, {"c" + std::to_string(i + 10), "a"}, i);
                           }},
                          fams));
  ASSERT_EQ(fams.Size(), 2u);
  for (size_t f = 0; f < fams.Size(); ++f) {
    const FamilyView fam = fams.Family(f);
    size_t i = 0;
    EXPECT_TRUE(fam.ForEachSample([&](const SampleView& s) {
      EXPECT_LT(i, fam.Size());
      // Returning false ends a walk that is too long before Sample is asked for an index past the
      // end. ASSERT cannot be used here, as it needs a function that returns void.
      if (i >= fam.Size()) return false;
      const SampleView want = fam.Sample(i++);
      EXPECT_EQ(s.Value(), want.Value());
      // Compares addresses and not only text: both ways of access must give a view of the same
      // stored bytes.
      EXPECT_EQ(s.LabelValue(0).data(), want.LabelValue(0).data());
      EXPECT_EQ(s.LabelValue(1), want.LabelValue(1));
      return true;
    }));
    // Catches a walk that ends early, which the checks inside the callback cannot see.
    EXPECT_EQ(i, fam.Size());
  }
  const FamilyView cpu = fams.Family(0);
  ASSERT_EQ(cpu.Size(), 30u);
  // Stops at the first sample, in the middle at two neighbouring ones, and at the last.
  for (size_t stop : {size_t{0}, size_t{9}, size_t{10}, size_t{29}}) {
    size_t calls = 0;
    EXPECT_FALSE(cpu.ForEachSample([&](const SampleView& s) {
      EXPECT_EQ(s.Value(), static_cast<double>(calls));
      // The call with number `stop` returns false after being counted, hence stop + 1 calls.
      // Stopping at the last sample must also make ForEachSample return false, although nothing
      // was left to visit.
      return calls++ != stop;
    }));
    EXPECT_EQ(calls, stop + 1);
  }
}

TEST(Gather, ConcurrentGatheringsOfOneRegistryAgree) {
  Registry reg;
  ASSERT_FALSE(reg.Register(MakeCollector([](Sink& s) {
    for (int i = 0; i < 500; ++i) s.Gauge(kCpu, {"c" + std::to_string(i), "t"}, i);
  })));
  ASSERT_FALSE(reg.Register(MakeCollector([](Sink& s) { s.Gauge(kStatus, {}, 1); })));
  // Declared after reg and so destroyed before it. The future of a std::async task waits in its
  // destructor, so no task can still be using the registry if the test ends early.
  std::vector<std::future<std::vector<std::string>>> results;
  for (int t = 0; t < 4; ++t) {
    results.push_back(std::async(std::launch::async, [&] {
      Families fams;
      auto err = reg.Gather(fams);
      // An error is returned as a line of its own, so it appears in the comparison below instead
      // of getting lost in the task.
      return err ? std::vector<std::string>{err.Message()} : Lines(fams);
    }));
  }
  Families ref;
  // The reference is gathered while the tasks may still be running, which makes it a fifth
  // gathering at the same time.
  ASSERT_FALSE(reg.Gather(ref));
  for (auto& r : results) EXPECT_EQ(r.get(), Lines(ref));
  EXPECT_EQ(ref.SampleCount(), 501u);
}

TEST(Gather, HoldsNoLockWhileCollectorsRun) {
  Registry reg;
  // Kept outside the collector: the destructor of this future waits for its task, so as a local it
  // could block the collector for good if registering had to wait for the gathering.
  std::future<utils::Error> registered;
  ASSERT_FALSE(reg.Register(MakeCollector([&](Sink& s) {
    // Registering from another thread must not wait for this gathering.
    registered =
        std::async(std::launch::async, [&] { return reg.Register(MakeCollector([](Sink&) {})); });
    // The time limit turns a deadlock into a failure. A failed ASSERT returns from the collector,
    // the gathering goes on to its end, and the task can then finish too.
    ASSERT_EQ(registered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    s.Gauge(kStatus, {}, 1);
  })));
  Families fams;
  ASSERT_FALSE(reg.Gather(fams));
  // The registration made during the gathering must also have succeeded, not just returned.
  EXPECT_FALSE(registered.get());
}

// Walks through the refusals one by one on the same registry, so each step depends on what the
// earlier ones left registered.
TEST(Register, ChecksAnnouncedDescriptionsOnly) {
  const Desc a("a", "help a", {"x"});
  // Equal to `a` in content but a separate object, so the refusal must rest on comparing names,
  // help and labels and not addresses.
  const Desc aSame("a", "help a", {"x"});
  const Desc aOtherHelp("a", "other help", {"x"});
  const Desc aOtherLabels("a", "help a", {"y"});
  const Desc b("b", "help b", {});
  auto announcing = [](std::vector<const Desc*> descs) {
    // The collector emits nothing; only the descriptions it announces matter for these checks.
    return std::make_shared<testing::FuncCollector>([](Sink&) {}, std::move(descs));
  };

  Registry reg;
  ASSERT_FALSE(reg.Register(announcing({&a})));
  auto err = reg.Register(announcing({&aSame}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "duplicate metrics collector registration attempted: \"a\" is already registered");
  err = reg.Register(announcing({&aOtherHelp}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "a previously registered descriptor with the same name as \"a\" has different label "
            "names or a different help string");
  // Here the help agrees and only the label name differs, which is refused as well.
  EXPECT_TRUE(reg.Register(announcing({&aOtherLabels})));
  err = reg.Register(announcing({&b, &b}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "descriptor \"b\" is announced more than once by the same collector");
  // A refused collector reserved nothing: "b" is still free.
  EXPECT_FALSE(reg.Register(announcing({&b})));

  // Collectors that announce nothing are taken as they are, even twice.
  auto silent = MakeCollector([](Sink& s) { s.Gauge(kStatus, {}, 1); });
  EXPECT_FALSE(reg.Register(silent));
  // Even the very same object is taken twice, since without announced descriptions there is
  // nothing to compare.
  EXPECT_FALSE(reg.Register(silent));
  // A null collector is refused with an error.
  EXPECT_TRUE(reg.Register(nullptr));

  // The silent collector registered twice yields duplicates.
  Families fams;
  // What registration could not see is found here: both runs emit the same sample without labels.
  EXPECT_TRUE(reg.Gather(fams));
}

TEST(MustRegister, TakesACollectorAndAbortsWithTheReasonOnARefusal) {
  const Desc a("a", "help a", {});
  // Makes a new collector on each call, so the second registration is refused for the description
  // it announces and not for being the same object.
  auto announcing = [&a] {
    return std::make_shared<testing::FuncCollector>([&a](Sink& s) { s.Gauge(a, {}, 1); },
                                                    std::vector<const Desc*>{&a});
  };
  Registry reg;
  reg.MustRegister(announcing());
  Families fams;
  // Shows that the first MustRegister really added the collector, as it returns nothing that could
  // be checked.
  ASSERT_FALSE(reg.Gather(fams));
  ASSERT_EQ(fams.Size(), 1u);
  // EXPECT_DEATH runs the call in a child process and matches the text against what that process
  // writes to stderr, so the test itself survives the abort.
  EXPECT_DEATH(reg.MustRegister(announcing()),
               "duplicate metrics collector registration attempted: \"a\" is already registered");
}

}  // namespace
}  // namespace corvid::prom
