#include "pkg/prom/proto_format.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/text_format.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "metrics.pb.h"

namespace corvid::prom {
namespace {

namespace pb = io::prometheus::client;

// Wire-format tags: field number << 3 | wire type (0 varint, 1 fixed64,
// 2 length-delimited).
constexpr char kFamilyName = (1 << 3) | 2;
constexpr char kFamilyHelp = (2 << 3) | 2;
constexpr char kFamilyType = (3 << 3) | 0;
constexpr char kFamilyMetric = (4 << 3) | 2;
constexpr char kMetricLabel = (1 << 3) | 2;
constexpr char kMetricGauge = (2 << 3) | 2;
constexpr char kMetricCounter = (3 << 3) | 2;
constexpr char kMetricUntyped = (5 << 3) | 2;
constexpr char kLabelName = (1 << 3) | 2;
constexpr char kLabelValue = (2 << 3) | 2;
constexpr char kValue = (1 << 3) | 1;

// Gauge, Counter and Untyped each hold only the value: tag and 8 bytes.
constexpr size_t kValueMessageSize = 1 + 8;

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Size of a length-delimited field (tag included) whose payload has `n` bytes.
size_t fieldSize(size_t n) { return 1 + varintSize(n) + n; }

size_t labelPairSize(const SampleView& s, size_t i) {
  return fieldSize(s.LabelName(i).size()) + fieldSize(s.LabelValue(i).size());
}

size_t metricSize(const SampleView& s) {
  size_t n = fieldSize(kValueMessageSize);
  for (size_t i = 0; i < s.LabelCount(); ++i) n += fieldSize(labelPairSize(s, i));
  return n;
}

char valueTag(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return kMetricCounter;
    case MetricType::Gauge:
      return kMetricGauge;
    default:
      return kMetricUntyped;
  }
}

// The writers below put a field at `o` and give its end; the caller has made
// room beforehand, since every size is known before anything is written.
char* putVarint(char* o, uint64_t v) {
  while (v >= 0x80) {
    *o++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *o++ = static_cast<char>(v);
  return o;
}

char* putBytes(char* o, char tag, std::string_view s) {
  *o++ = tag;
  o = putVarint(o, s.size());
  std::memcpy(o, s.data(), s.size());
  return o + s.size();
}

void putMetric(std::string& out, const SampleView& s, char tag) {
  const size_t size = metricSize(s);
  const size_t at = out.size();
  out.resize(at + 1 + varintSize(size) + size);
  char* o = out.data() + at;
  *o++ = kFamilyMetric;
  o = putVarint(o, size);
  for (size_t i = 0; i < s.LabelCount(); ++i) {
    *o++ = kMetricLabel;
    o = putVarint(o, labelPairSize(s, i));
    o = putBytes(o, kLabelName, s.LabelName(i));
    o = putBytes(o, kLabelValue, s.LabelValue(i));
  }
  *o++ = tag;
  o = putVarint(o, kValueMessageSize);
  *o++ = kValue;
  uint64_t bits = std::bit_cast<uint64_t>(s.Value());
  for (int b = 0; b < 8; ++b) {  // little-endian, as the wire format wants
    *o++ = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
}

bool putFamily(PieceWriter& writer, const FamilyView& family) {
  std::string& out = writer.Buffer();
  const auto type = static_cast<uint64_t>(family.Type());
  size_t body = 0;  // the metrics
  for (size_t i = 0; i < family.Size(); ++i) body += fieldSize(metricSize(family.Sample(i)));
  const size_t size = fieldSize(family.Name().size()) + fieldSize(family.Help().size()) + 1 +
                      varintSize(type) + body;

  const size_t head = varintSize(size) + size - body;  // everything before the metrics
  const size_t at = out.size();
  out.resize(at + head);
  char* o = putVarint(out.data() + at, size);
  o = putBytes(o, kFamilyName, family.Name());
  o = putBytes(o, kFamilyHelp, family.Help());
  *o++ = kFamilyType;
  putVarint(o, type);
  const char tag = valueTag(family.Type());
  for (size_t i = 0; i < family.Size(); ++i) {
    putMetric(out, family.Sample(i), tag);
    if (!writer.Spill()) return false;
  }
  return true;
}

// Builds the message of one family on `arena`.
pb::MetricFamily* toMessage(const FamilyView& family, google::protobuf::Arena& arena) {
  auto* mf = google::protobuf::Arena::CreateMessage<pb::MetricFamily>(&arena);
  mf->set_name(std::string(family.Name()));
  mf->set_help(std::string(family.Help()));
  mf->set_type(static_cast<pb::MetricType>(family.Type()));
  for (size_t i = 0; i < family.Size(); ++i) {
    const SampleView s = family.Sample(i);
    pb::Metric* m = mf->add_metric();
    for (size_t l = 0; l < s.LabelCount(); ++l) {
      pb::LabelPair* lp = m->add_label();
      lp->set_name(std::string(s.LabelName(l)));
      lp->set_value(std::string(s.LabelValue(l)));
    }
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
  }
  return mf;
}

// Prints one family at a time: the protobuf printer needs the whole message.
bool printFamilies(const Families& families, PieceWriter& out, bool singleLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  for (size_t f = 0; f < families.Size(); ++f) {
    google::protobuf::Arena arena;
    std::string text;
    printer.PrintToString(*toMessage(families.Family(f), arena), &text);
    if (singleLine) {
      // Single-line mode leaves a space after the last field.
      if (!text.empty() && text.back() == ' ') text.pop_back();
      text += '\n';
    }
    out.Buffer() += text;
    if (!out.Spill()) return false;
  }
  return out.Finish();
}

PieceWriter appendingTo(std::string& out) {
  return PieceWriter(PieceWriter::kUnbounded, [&out](std::string_view all) {
    out.append(all);
    return true;
  });
}

}  // namespace

bool EncodeDelimited(const Families& families, PieceWriter& out) {
  for (size_t f = 0; f < families.Size(); ++f) {
    if (!putFamily(out, families.Family(f))) return false;
  }
  return out.Finish();
}

bool EncodeProtoText(const Families& families, PieceWriter& out) {
  return printFamilies(families, out, false);
}

bool EncodeProtoCompactText(const Families& families, PieceWriter& out) {
  return printFamilies(families, out, true);
}

void EncodeDelimited(const Families& families, std::string& out) {
  PieceWriter writer = appendingTo(out);
  EncodeDelimited(families, writer);
}

void EncodeProtoText(const Families& families, std::string& out) {
  PieceWriter writer = appendingTo(out);
  EncodeProtoText(families, writer);
}

void EncodeProtoCompactText(const Families& families, std::string& out) {
  PieceWriter writer = appendingTo(out);
  EncodeProtoCompactText(families, writer);
}

}  // namespace corvid::prom
