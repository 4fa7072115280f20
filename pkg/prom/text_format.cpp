#include "pkg/prom/text_format.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "pkg/prom/label_value.h"
#include "pkg/prom/type_name.h"
#include "pkg/utils/number.h"

namespace corvid::prom {
namespace {

// Appends `s`, writing backslash and line feed (and, when `quote` is set, the
// double quote) as escape sequences. Most texts need none: copy them whole.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
  if (quote && PlainLabelValue(s)) {
    out.append(s);
    return;
  }
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char* esc = nullptr;
    if (c == '\\') {
      esc = "\\\\";
    } else if (c == '\n') {
      esc = "\\n";
    } else if (c == '"' && quote) {
      esc = "\\\"";
    } else {
      continue;
    }
    out.append(s.data() + from, i - from);
    out.append(esc, 2);
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

void writeHead(std::string& out, const FamilyView& family) {
  out += "# HELP ";
  out += family.Name();
  out += ' ';
  appendEscaped(out, family.Help(), false);
  out += "\n# TYPE ";
  out += family.Name();
  out += ' ';
  out += TypeName(family.Type());
  out += '\n';
}

// Where a line is composed: texts go in while they fit.
struct Cursor {
  char* at;
  const char* end;
  size_t Room() const { return static_cast<size_t>(end - at); }
  bool Put(std::string_view text) {
    if (Room() < text.size()) return false;
    std::memcpy(at, text.data(), text.size());
    at += text.size();
    return true;
  }
};

// Writes sample lines whose label values need no escape. The start of a line
// up to the opening of its second label's value (`name{name="c1",type="`) is
// kept while samples with the same first value follow each other, as the
// rows of one container do, and copied whole. Lines are composed in a batch
// that goes to the output every few kilobytes, so that a line costs no copy
// of its own. The batch is on the heap: every connection thread that ever
// encodes would otherwise keep its pages resident on its stack.
class PlainLines {
 public:
  explicit PlainLines(std::string& out) : out_(out), batch_(new char[kBatch]) {}

  // Flushes the lines of the family before, and starts those of `name`.
  void StartFamily(std::string_view name) {
    Flush();
    name_ = name;
    key_ = {};
  }

  // Appends the line of `sample` to the batch; false (and nothing written)
  // when a label value needs an escape or the line would not fit.
  bool Write(const SampleView& sample) {
    const size_t n = sample.LabelCount();
    if (n == 0 || !sample.LabelValuePlain(0)) return false;
    const std::string_view first = sample.LabelValue(0);
    const std::string_view firstName = sample.LabelName(0);
    if (first.data() != key_.data() || first.size() != key_.size() ||
        firstName.data() != keyName_.data() || n != keyLabels_) {
      if (!startLine(sample, n)) return false;
      key_ = first;
      keyName_ = firstName;
      keyLabels_ = n;
    }
    if (kBatch - used_ < kLineRoom) Flush();
    char* line = batch_.get() + used_;
    // Most kept starts are short: copying a fixed 64 bytes (the rest is
    // overwritten) takes no call.
    if (startLength_ <= 64) {
      std::memcpy(line, start_, 64);
    } else {
      std::memcpy(line, start_, startLength_);
    }
    Cursor o{line + startLength_, line + kLineRoom};
    if (n > 1) {
      if (!sample.LabelValuePlain(1) || !o.Put(sample.LabelValue(1)) || !o.Put("\"")) return false;
    }
    for (size_t i = 2; i < n; ++i) {
      if (!sample.LabelValuePlain(i) || !o.Put(",") || !o.Put(sample.LabelName(i)) ||
          !o.Put("=\"") || !o.Put(sample.LabelValue(i)) || !o.Put("\"")) {
        return false;
      }
    }
    if (o.Room() < static_cast<size_t>(utils::kMaxFloatChars) + 3) return false;
    char* p = o.at;
    *p++ = '}';
    *p++ = ' ';
    p = utils::FormatFloat(p, sample.Value());
    *p++ = '\n';
    used_ = static_cast<size_t>(p - batch_.get());
    return true;
  }

  // Appends the batch to the output.
  void Flush() {
    out_.append(batch_.get(), used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kBatch = 4096;
  // The longest line written here; longer ones take the general path.
  static constexpr size_t kLineRoom = 512;

  // Builds the kept start of the lines of `sample`.
  bool startLine(const SampleView& sample, size_t n) {
    key_ = {};
    Cursor o{start_, start_ + sizeof start_};
    if (!o.Put(name_) || !o.Put("{") || !o.Put(sample.LabelName(0)) || !o.Put("=\"") ||
        !o.Put(sample.LabelValue(0)) || !o.Put("\"")) {
      return false;
    }
    if (n > 1 && (!o.Put(",") || !o.Put(sample.LabelName(1)) || !o.Put("=\""))) return false;
    startLength_ = static_cast<size_t>(o.at - start_);
    return true;
  }

  std::string& out_;
  std::string_view name_;
  std::string_view key_;      // the first label value the kept start is for
  std::string_view keyName_;  // and its label name, as the description holds it
  size_t keyLabels_ = 0;
  char start_[256] = {};
  size_t startLength_ = 0;
  std::unique_ptr<char[]> batch_;
  size_t used_ = 0;
};

void writeSample(std::string& out, std::string_view name, const SampleView& sample,
                 PlainLines& plain) {
  if (plain.Write(sample)) return;
  plain.Flush();
  out += name;
  const size_t n = sample.LabelCount();
  for (size_t i = 0; i < n; ++i) {
    out += i == 0 ? '{' : ',';
    out += sample.LabelName(i);
    out += "=\"";
    appendEscaped(out, sample.LabelValue(i), true);
    out += '"';
  }
  if (n > 0) out += '}';
  out += ' ';
  utils::AppendFloat(out, sample.Value());
  out += '\n';
}

}  // namespace

bool EncodeText(const Families& families, PieceWriter& out) {
  std::string& buf = out.Buffer();
  PlainLines plain(buf);
  for (size_t f = 0; f < families.Size(); ++f) {
    const FamilyView family = families.Family(f);
    plain.StartFamily(family.Name());
    writeHead(buf, family);
    const bool spilled = family.ForEachSample([&](const SampleView& sample) {
      writeSample(buf, family.Name(), sample, plain);
      return out.Spill();
    });
    if (!spilled) return false;
  }
  plain.Flush();
  return out.Finish();
}

void EncodeText(const Families& families, std::string& out) {
  PieceWriter writer(PieceWriter::kUnbounded, [&out](std::string_view all) {
    out.append(all);
    return true;
  });
  EncodeText(families, writer);
}

}  // namespace corvid::prom
