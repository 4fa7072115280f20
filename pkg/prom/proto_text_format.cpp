#include "pkg/prom/proto_text_format.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace corvid::prom {
namespace {

// The names of the MetricType enum's values, indexed by value.
constexpr std::string_view kTypeNames[] = {"COUNTER", "GAUGE",     "SUMMARY",
                                           "UNTYPED", "HISTOGRAM", "GAUGE_HISTOGRAM"};

// The Metric field that holds a sample's value: gauge, counter, or untyped
// for every other type (a summary or histogram has no single value).
std::string_view valueField(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    default:
      return "untyped";
  }
}

bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\'' && c != '\\';
}

// Lines and nesting as the printer lays them out: a field a line indented
// two spaces a level, or everything on one line with a space after each
// field and brace.
class Layout {
 public:
  Layout(bool singleLine, std::string& out) : singleLine_(singleLine), out_(out) {}

  // "name: " at `depth`; the value follows, then End().
  void Field(int depth, std::string_view name) {
    indent(depth);
    out_.append(name);
    out_.append(": ");
  }
  void End() { out_.push_back(singleLine_ ? ' ' : '\n'); }

  // A string field, quoted and escaped.
  void String(int depth, std::string_view name, std::string_view value) {
    Field(depth, name);
    out_.push_back('"');
    AppendProtoTextEscaped(value, out_);
    out_.push_back('"');
    End();
  }

  void Open(int depth, std::string_view name) {
    indent(depth);
    out_.append(name);
    out_.append(singleLine_ ? " { " : " {\n");
  }
  void Close(int depth) {
    indent(depth);
    out_.append(singleLine_ ? "} " : "}\n");
  }

 private:
  void indent(int depth) {
    if (!singleLine_) out_.append(static_cast<size_t>(2 * depth), ' ');
  }

  bool singleLine_;
  std::string& out_;
};

}  // namespace

void AppendProtoTextEscaped(std::string_view bytes, std::string& out) {
  size_t plain = 0;  // bytes up to here need no escape and are not yet out
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (plainByte(c)) continue;
    out.append(bytes.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\'':
        out.append("\\'");
        break;
      case '\\':
        out.append("\\\\");
        break;
      default: {
        const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                              static_cast<char>('0' + ((c >> 3) & 7)),
                              static_cast<char>('0' + (c & 7))};
        out.append(octal, sizeof octal);
      }
    }
  }
  out.append(bytes.substr(plain));
}

void AppendProtoTextDouble(double value, std::string& out) {
  if (std::isnan(value)) {
    out.append("nan");  // whatever its sign
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "inf" : "-inf");
    return;
  }
  // printf's %.15g, or %.17g when that does not read back as the value.
  char buf[32];
  char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15).ptr;
  double back = 0;
  const auto parsed = std::from_chars(buf, end, back);
  if (parsed.ec != std::errc{} || back != value) {
    end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17).ptr;
  }
  out.append(buf, end);
}

bool PrintProtoText(const FamilyView& family, bool singleLine, PieceWriter& out) {
  std::string& text = out.Buffer();
  Layout layout(singleLine, text);
  layout.String(0, "name", family.Name());
  layout.String(0, "help", family.Help());
  layout.Field(0, "type");
  const auto type = static_cast<size_t>(family.Type());
  if (type < std::size(kTypeNames)) {
    text.append(kTypeNames[type]);
  } else {  // a value the enum does not name: its number
    text.append(std::to_string(type));
  }
  layout.End();
  const std::string_view value = valueField(family.Type());
  return family.ForEachSample([&](const SampleView& s) {
    if (!out.Spill()) return false;
    layout.Open(0, "metric");
    for (size_t l = 0; l < s.LabelCount(); ++l) {
      layout.Open(1, "label");
      layout.String(2, "name", s.LabelName(l));
      layout.String(2, "value", s.LabelValue(l));
      layout.Close(1);
    }
    layout.Open(1, value);
    layout.Field(2, "value");
    AppendProtoTextDouble(s.Value(), text);
    layout.End();
    layout.Close(1);
    layout.Close(0);
    return true;
  });
}

}  // namespace corvid::prom
