#include "pkg/prom/text_format.h"

#include <cstdint>
#include <cstring>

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

// Writes the sample line with label values as they are, which needs no
// escape in them, into `line`; false (and nothing written) when a value needs
// an escape or the line would not fit. Most lines take this way, and land in
// the buffer with one append.
bool composePlain(char (&line)[512], size_t& length, std::string_view name,
                  const SampleView& sample) {
  char* o = line;
  const char* const end = line + sizeof line;
  const auto put = [&o, end](std::string_view text) {
    if (static_cast<size_t>(end - o) < text.size()) return false;
    std::memcpy(o, text.data(), text.size());
    o += text.size();
    return true;
  };
  if (!put(name)) return false;
  const size_t n = sample.LabelCount();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view value = sample.LabelValue(i);
    if (!sample.LabelValuePlain(i)) return false;
    if (!put(i == 0 ? std::string_view("{") : std::string_view(",")) || !put(sample.LabelName(i)) ||
        !put("=\"") || !put(value) || !put("\"")) {
      return false;
    }
  }
  if (n > 0 && !put("}")) return false;
  if (static_cast<size_t>(end - o) < static_cast<size_t>(utils::kMaxFloatChars) + 2) return false;
  *o++ = ' ';
  o = utils::FormatFloat(o, sample.Value());
  *o++ = '\n';
  length = static_cast<size_t>(o - line);
  return true;
}

void writeSample(std::string& out, std::string_view name, const SampleView& sample) {
  char line[512];
  size_t length = 0;
  if (composePlain(line, length, name, sample)) {
    out.append(line, length);
    return;
  }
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
  for (size_t f = 0; f < families.Size(); ++f) {
    const FamilyView family = families.Family(f);
    writeHead(buf, family);
    for (size_t i = 0; i < family.Size(); ++i) {
      writeSample(buf, family.Name(), family.Sample(i));
      if (!out.Spill()) return false;
    }
  }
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
