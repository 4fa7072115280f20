#include "pkg/prom/text_format.h"

#include "pkg/prom/type_name.h"
#include "pkg/utils/number.h"

namespace corvid::prom {
namespace {

// Appends `s`, writing backslash and line feed (and, when `quote` is set, the
// double quote) as escape sequences. Most texts need none: copy them whole.
void appendEscaped(std::string& out, std::string_view s, bool quote) {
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

void writeSample(std::string& out, std::string_view name, const SampleView& sample) {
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

void EncodeText(const Families& families, std::string& out) {
  // A rough size, so that the buffer grows once rather than many times.
  size_t estimate = 0;
  for (size_t f = 0; f < families.Size(); ++f) {
    const FamilyView family = families.Family(f);
    const size_t labels = family.Sample(0).LabelCount();
    estimate += 2 * family.Name().size() + family.Help().size() + 32;
    estimate += family.Size() * (family.Name().size() + 24 + 24 * labels);
  }
  out.reserve(out.size() + estimate);
  for (size_t f = 0; f < families.Size(); ++f) {
    const FamilyView family = families.Family(f);
    writeHead(out, family);
    for (size_t i = 0; i < family.Size(); ++i) writeSample(out, family.Name(), family.Sample(i));
  }
}

}  // namespace corvid::prom
