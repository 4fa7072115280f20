#include "pkg/prom/families.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "pkg/prom/type_name.h"
#include "pkg/utils/number.h"
#include "pkg/utils/text.h"

namespace corvid::prom {
namespace {

using Sample = SampleBuffer::Sample;

// Orders two samples of one name by label values, position by position; the
// label names break ties, so samples of equal name and labels end up next to
// each other. Zero when both have the same label names and values.
int compareLabels(const SampleBuffer& ba, const Sample& a, const SampleBuffer& bb,
                  const Sample& b) {
  const size_t n = ba.LabelCount(a);
  const size_t m = bb.LabelCount(b);
  if (n != m) return n < m ? -1 : 1;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view va = ba.LabelValue(a, i);
    const std::string_view vb = bb.LabelValue(b, i);
    if (va.data() == vb.data() && va.size() == vb.size()) continue;  // one stored value
    if (const int c = va.compare(vb); c != 0) return c;
  }
  const Desc& da = ba.DescOf(a);
  const Desc& db = bb.DescOf(b);
  if (&da == &db) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (const int c = da.VariableLabels()[i].compare(db.VariableLabels()[i]); c != 0) {
      return c;
    }
  }
  return 0;
}

// Samples [begin, end) of run `run`, all of one description, and the type of
// the one collected first (sorting may move it).
struct Piece {
  uint32_t run;
  uint32_t begin;
  uint32_t end;
  MetricType firstType;
  bool strict;  // each sample orders after the one before: no twins inside
};

// One sample of a family whose pieces interleave.
struct Ref {
  uint32_t run;
  uint32_t index;
};

// Writes a sample the way error texts show it, e.g.
// collected metric "m" { label:<name:"a" value:"x" > gauge:<value:1 > }
std::string describe(const SampleBuffer& samples, const Sample& s) {
  std::string out = "collected metric ";
  const Desc& desc = samples.DescOf(s);
  utils::AppendMessageQuoted(out, desc.Name());
  out += " { ";
  for (size_t i = 0; i < samples.LabelCount(s); ++i) {
    out += "label:<name:";
    utils::AppendMessageQuoted(out, desc.VariableLabels()[i]);
    out += " value:";
    utils::AppendMessageQuoted(out, samples.LabelValue(s, i));
    out += " > ";
  }
  out += TypeName(s.Type());
  out += ":<value:";
  utils::AppendFloat(out, s.value);
  out += " > }";
  return out;
}

std::string joinErrors(const std::vector<std::string>& errors) {
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const auto& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

// Appends the segments of one family, given its pieces in collection order.
// Pieces that follow one another without overlap (one collector per family,
// or collectors with disjoint label values) are taken whole; pieces that
// interleave are merged sample by sample, equal samples in collection order.
// Gives whether two neighbours may be twins, which only a check can tell.
bool orderFamily(std::span<const Piece> group, const std::vector<SampleBuffer>& runs,
                 std::vector<Segment>& out) {
  const auto sample = [&](uint32_t run, uint32_t i) -> const Sample& { return runs[run].At(i); };
  const auto compare = [&](uint32_t ra, uint32_t ia, uint32_t rb, uint32_t ib) {
    return compareLabels(runs[ra], sample(ra, ia), runs[rb], sample(rb, ib));
  };
  std::vector<Piece> sorted(group.begin(), group.end());
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Piece& a, const Piece& b) {
    return compare(a.run, a.begin, b.run, b.begin) < 0;
  });
  bool chained = true;
  for (size_t k = 1; k < sorted.size() && chained; ++k) {
    chained = compare(sorted[k - 1].run, sorted[k - 1].end - 1, sorted[k].run, sorted[k].begin) < 0;
  }
  uint32_t offset = 0;
  if (chained) {
    bool strict = true;
    for (const Piece& p : sorted) {
      out.push_back(Segment{&runs[p.run], p.begin, p.end, offset});
      offset += p.end - p.begin;
      strict = strict && p.strict;
    }
    return !strict;
  }
  std::vector<Ref> refs;
  for (const Piece& p : group) {
    for (uint32_t i = p.begin; i < p.end; ++i) refs.push_back(Ref{p.run, i});
  }
  std::stable_sort(refs.begin(), refs.end(), [&](const Ref& a, const Ref& b) {
    return compare(a.run, a.index, b.run, b.index) < 0;
  });
  for (const Ref& r : refs) out.push_back(Segment{&runs[r.run], r.index, r.index + 1, offset++});
  return true;
}

// The consistency checks of one family, sample by sample in family order:
// the help text and type of the sample collected first hold for all, and no
// two samples share their label values (looked for when `twinsPossible`).
void checkFamily(const FamilyView& family, std::span<const Segment> segments, bool twinsPossible,
                 std::vector<std::string>& errors) {
  const Sample* prev = nullptr;
  const SampleBuffer* prevRun = nullptr;
  const Desc* sameHelp = nullptr;  // a description found to agree, to compare texts once
  for (const Segment& seg : segments) {
    for (uint32_t i = seg.begin; i < seg.end; ++i) {
      const Sample& s = seg.run->At(i);
      const Desc* desc = &seg.run->DescOf(s);
      if (desc != sameHelp && desc->Help() == family.Help()) sameHelp = desc;
      if (desc != sameHelp) {
        std::string msg = describe(*seg.run, s) + " has help ";
        utils::AppendMessageQuoted(msg, desc->Help());
        msg += " but should have ";
        utils::AppendMessageQuoted(msg, family.Help());
        errors.push_back(std::move(msg));
      }
      if (s.Type() != family.Type()) {
        errors.push_back(fmt::format("{} has type {} but should have {}", describe(*seg.run, s),
                                     TypeName(s.Type()), TypeName(family.Type())));
      }
      if (twinsPossible && prev != nullptr && compareLabels(*prevRun, *prev, *seg.run, s) == 0) {
        errors.push_back(describe(*seg.run, s) +
                         " was collected before with the same name and label values");
      }
      prev = &s;
      prevRun = seg.run;
    }
  }
}

}  // namespace

void Families::clear() {
  runs_.clear();
  segments_.clear();
  ranges_.clear();
  sampleCount_ = 0;
}

utils::Error Families::Build(std::span<SampleBuffer> runs) {
  clear();
  runs_.reserve(runs.size());
  for (SampleBuffer& run : runs) runs_.push_back(std::move(run));
  std::vector<std::string> errors;
  for (const SampleBuffer& run : runs_) {
    errors.insert(errors.end(), run.Errors().begin(), run.Errors().end());
  }

  // Cut every run into pieces of one description each. A collector that
  // emits in order (the usual case) leaves nothing to sort; a piece out of
  // order is sorted in place, stably, so equal samples keep collection order.
  std::vector<Piece> pieces;
  for (uint32_t r = 0; r < runs_.size(); ++r) {
    SampleBuffer& run = runs_[r];
    const std::span<Sample> samples = run.MutableSamples();
    const auto less = [&run](const Sample& a, const Sample& b) {
      return compareLabels(run, a, run, b) < 0;
    };
    for (size_t begin = 0; begin < samples.size();) {
      size_t end = begin + 1;
      bool ordered = true, strict = true;
      while (end < samples.size() && samples[end].desc == samples[begin].desc) {
        // Rows of one call whose values ascend were found in order once, when
        // they were pushed.
        const int c = samples[end].afterPrevious
                          ? -1
                          : compareLabels(run, samples[end - 1], run, samples[end]);
        ordered = ordered && c <= 0;
        strict = strict && c < 0;
        ++end;
      }
      pieces.push_back(Piece{r, static_cast<uint32_t>(begin), static_cast<uint32_t>(end),
                             samples[begin].Type(), strict});
      if (!ordered) std::stable_sort(samples.begin() + begin, samples.begin() + end, less);
      begin = end;
    }
  }
  const auto desc = [&](const Piece& p) {
    const SampleBuffer& run = runs_[p.run];
    return &run.DescOf(run.At(p.begin));
  };
  // Families by name; within one name, pieces stay in collection order.
  std::stable_sort(pieces.begin(), pieces.end(), [&](const Piece& a, const Piece& b) {
    return desc(a) != desc(b) && desc(a)->Name() < desc(b)->Name();
  });

  for (size_t g = 0; g < pieces.size();) {
    size_t h = g + 1;
    while (h < pieces.size() && desc(pieces[h])->Name() == desc(pieces[g])->Name()) ++h;
    const std::span<const Piece> group = std::span(pieces).subspan(g, h - g);
    g = h;
    Range range{static_cast<uint32_t>(segments_.size()), 0, 0, desc(group.front()),
                group.front().firstType};
    const bool twinsPossible = orderFamily(group, runs_, segments_);
    range.end = static_cast<uint32_t>(segments_.size());
    const Segment& last = segments_.back();
    range.size = last.offset + (last.end - last.begin);
    sampleCount_ += range.size;
    ranges_.push_back(range);
    checkFamily(Family(ranges_.size() - 1), std::span(segments_).subspan(range.begin),
                twinsPossible, errors);
  }

  if (errors.empty()) return {};
  clear();
  return utils::Error(joinErrors(errors));
}

}  // namespace corvid::prom
