#include "pkg/prom/proto_format.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "pkg/prom/proto_text_format.h"

namespace corvid::prom {
namespace {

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

// Writes the Metric messages of one family. The label names of a sample are
// those of its description, the same for a family's samples as a rule: their
// fields are composed once while the names stay the same. The first label
// pair (`name="c1"`) is kept, composed, while samples with the same first
// value follow each other, as the rows of one container do. Messages are
// composed in a batch that goes to the output every few kilobytes, so that a
// message costs no growth of the output of its own.
class MetricWriter {
 public:
  MetricWriter() : batch_(new char[kBatch]) {}

  // The size of the Metric message of `s`.
  size_t Size(const SampleView& s) {
    const size_t n = s.LabelCount();
    if (!knownNames(s, n)) learnNames(s, n);
    size_t size = fieldSize(kValueMessageSize);
    size_t i = 0;
    if (n > 0 && keptLength_ > 0) {
      const std::string_view first = s.LabelValue(0);
      if (first.data() == kept_.data() && first.size() == kept_.size()) {
        size += keptLength_;
        i = 1;
      }
    }
    for (; i < n; ++i) size += pairField(i, s.LabelValue(i).size());
    return size;
  }

  // Appends the Metric field of `s`, whose message has `size` bytes, with
  // the value in the field `tag`; false when the output took no more.
  bool Put(PieceWriter& writer, const SampleView& s, size_t size, char tag) {
    const size_t need = 1 + varintSize(size) + size;
    if (kBatch - used_ < need && !Flush(writer)) return false;
    if (need > kBatch) {  // a message too long for any batch: in the output
      std::string& out = writer.Buffer();
      const size_t at = out.size();
      out.resize(at + need);
      put(out.data() + at, s, size, tag);
      return writer.Spill();
    }
    used_ = static_cast<size_t>(put(batch_.get() + used_, s, size, tag) - batch_.get());
    return true;
  }

  // Hands the batch to the output; false when the output took no more.
  bool Flush(PieceWriter& writer) {
    writer.Buffer().append(batch_.get(), used_);
    used_ = 0;
    return writer.Spill();
  }

 private:
  static constexpr size_t kBatch = 4096;
  static constexpr size_t kMaxNames = 8;
  static constexpr size_t kMaxKept = 256;  // the longest first pair kept

  // The size of label pair `i`'s field, its value `value` bytes long.
  size_t pairField(size_t i, size_t value) const {
    return fieldSize(nameField_[i].size() + fieldSize(value));
  }

  bool knownNames(const SampleView& s, size_t n) const {
    if (n != names_ || n > kMaxNames) return false;
    for (size_t i = 0; i < n; ++i) {
      const std::string_view name = s.LabelName(i);
      if (name.data() != name_[i].data() || name.size() != name_[i].size()) return false;
    }
    return true;
  }

  void learnNames(const SampleView& s, size_t n) {
    nameField_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const std::string_view name = s.LabelName(i);
      std::string& field = nameField_[i];
      field.assign(1 + varintSize(name.size()) + name.size(), '\0');
      putBytes(field.data(), kLabelName, name);
      if (i < kMaxNames) name_[i] = name;
    }
    names_ = n;
    kept_ = {};
    keptLength_ = 0;
  }

  // Label pair `i` with the value `value`.
  char* putPair(char* o, size_t i, std::string_view value) const {
    const std::string& name = nameField_[i];
    *o++ = kMetricLabel;
    o = putVarint(o, name.size() + fieldSize(value.size()));
    std::memcpy(o, name.data(), name.size());
    o += name.size();
    return putBytes(o, kLabelValue, value);
  }

  char* put(char* o, const SampleView& s, size_t size, char tag) {
    *o++ = kFamilyMetric;
    o = putVarint(o, size);
    const size_t n = nameField_.size();
    size_t i = 0;
    if (n > 0) {
      const std::string_view first = s.LabelValue(0);
      if (first.data() != kept_.data() || first.size() != kept_.size()) {
        keptLength_ = 0;
        kept_ = {};
        if (pairField(0, first.size()) <= kMaxKept) {
          keptLength_ = static_cast<size_t>(putPair(keptPair_, 0, first) - keptPair_);
          kept_ = first;
        }
      }
      if (keptLength_ > 0) {
        std::memcpy(o, keptPair_, keptLength_);
        o += keptLength_;
        i = 1;
      }
    }
    for (; i < n; ++i) o = putPair(o, i, s.LabelValue(i));
    *o++ = tag;
    o = putVarint(o, kValueMessageSize);
    *o++ = kValue;
    const uint64_t bits = std::bit_cast<uint64_t>(s.Value());
    if constexpr (std::endian::native == std::endian::little) {  // as the wire format wants
      std::memcpy(o, &bits, 8);
    } else {
      for (int b = 0; b < 8; ++b) o[b] = static_cast<char>(bits >> (8 * b));
    }
    return o + 8;
  }

  std::unique_ptr<char[]> batch_;
  size_t used_ = 0;
  size_t names_ = static_cast<size_t>(-1);          // the label count the fields are for
  std::array<std::string_view, kMaxNames> name_{};  // and the names, as the description holds them
  std::vector<std::string> nameField_;              // each name's field
  std::string_view kept_;                           // the first value the kept pair is for
  char keptPair_[kMaxKept];
  size_t keptLength_ = 0;
};

bool putFamily(PieceWriter& writer, const FamilyView& family, MetricWriter& metrics) {
  const auto type = static_cast<uint64_t>(family.Type());
  size_t body = 0;  // the metrics
  family.ForEachSample([&](const SampleView& s) {
    body += fieldSize(metrics.Size(s));
    return true;
  });
  const size_t size = fieldSize(family.Name().size()) + fieldSize(family.Help().size()) + 1 +
                      varintSize(type) + body;

  if (!metrics.Flush(writer)) return false;
  std::string& out = writer.Buffer();
  const size_t head = varintSize(size) + size - body;  // everything before the metrics
  const size_t at = out.size();
  out.resize(at + head);
  char* o = putVarint(out.data() + at, size);
  o = putBytes(o, kFamilyName, family.Name());
  o = putBytes(o, kFamilyHelp, family.Help());
  *o++ = kFamilyType;
  putVarint(o, type);
  const char tag = valueTag(family.Type());
  return family.ForEachSample(
      [&](const SampleView& s) { return metrics.Put(writer, s, metrics.Size(s), tag); });
}

// Prints one family at a time, each ending on a line feed in single-line
// mode.
bool printFamilies(const Families& families, PieceWriter& out, bool singleLine) {
  for (size_t f = 0; f < families.Size(); ++f) {
    if (!PrintProtoText(families.Family(f), singleLine, out)) return false;
    if (singleLine) {
      // Single-line mode leaves a space after the last field.
      std::string& text = out.Buffer();
      if (!text.empty() && text.back() == ' ') text.pop_back();
      text += '\n';
    }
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
  MetricWriter metrics;
  for (size_t f = 0; f < families.Size(); ++f) {
    if (!putFamily(out, families.Family(f), metrics)) return false;
  }
  return metrics.Flush(out) && out.Finish();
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
