// The texts the parser generates for people: help and manual page.

#include <sys/ioctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/flags/model.h"
#include "pkg/utils/ascii.h"
#include "pkg/utils/text.h"

namespace corvid::flags::detail {

namespace {

// Option cells at least this wide stand on a line of their own and do not
// widen the first column.
constexpr std::size_t kMaxCellWidth = 30;
constexpr std::size_t kIndent = 2;
constexpr std::size_t kPadding = 2;

// Characters, not bytes, decide how wide a text is on the terminal.
std::size_t displayWidth(std::string_view s) {
  std::size_t width = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++width;
  }
  return width;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && utils::IsSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !utils::IsSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Greedy wrapping: a word goes on the current line when it fits in `width`,
// otherwise it starts the next one. A word longer than the width stands alone.
std::vector<std::string> wrap(std::string_view text, long width) {
  std::vector<std::string> lines;
  std::string line;
  long used = 0;
  for (const std::string_view word : words(text)) {
    const long w = static_cast<long>(displayWidth(word));
    if (used > 0 && used + 1 + w > width) {
      lines.push_back(std::move(line));
      line.clear();
      used = 0;
    }
    if (used > 0) {
      line += ' ';
      ++used;
    }
    line += word;
    used += w;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string placeholder(const Flag& flag) {
  if (flag.defaultValue) {
    return flag.kind == Kind::String ? utils::Quote(*flag.defaultValue) : *flag.defaultValue;
  }
  std::string upper = flag.name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// "-c, --config=..." or "    --insecure".
std::string optionCell(const Flag& flag) {
  std::string cell;
  if (flag.shortName != 0) {
    cell += '-';
    cell += flag.shortName;
    cell += ", --";
  } else {
    cell += "    --";
  }
  cell += flag.name;
  if (!flag.IsBool()) cell += "=" + placeholder(flag);
  return cell;
}

// Escapes text for roff: backslashes, hyphens (which roff may render as
// dashes) and control characters at the start of a line.
std::string roff(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

}  // namespace

std::string ProgramName(std::string_view program) {
  if (program.empty()) return ".";
  while (program.size() > 1 && program.back() == '/') program.remove_suffix(1);
  if (program == "/") return "/";
  const std::size_t slash = program.rfind('/');
  return std::string(slash == std::string_view::npos ? program : program.substr(slash + 1));
}

int OutputWidth(std::FILE* stream) {
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    // A decimal number with an optional sign, nothing else.
    std::string_view text(columns);
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    int width = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), width);
    const bool whole = ec == std::errc() && end == text.data() + text.size();
    if (whole && !(plus && text.starts_with('-'))) return width;
  }
  struct winsize size {};
  if (stream != nullptr && ::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0) {
    return size.ws_col == 0 ? 80 : size.ws_col;
  }
  return 80;
}

std::string Options::HelpText(std::string_view name, int width) const {
  std::vector<std::pair<std::string, const Flag*>> rows;
  std::size_t column = 0;
  for (const Flag* flag : flags) {
    if (flag->hidden) continue;
    std::string cell = optionCell(*flag);
    const std::size_t w = displayWidth(cell);
    if (w > column && w < kMaxCellWidth) column = w;
    rows.emplace_back(std::move(cell), flag);
  }

  std::string out = "usage: ";
  out += name;
  out += " [<flags>]\n\nFlags:\n";
  const std::string indent(kIndent, ' ');
  const std::string helpIndent(kIndent + column + kPadding, ' ');
  const long helpWidth = static_cast<long>(width) - static_cast<long>(column + kPadding + kIndent);
  for (const auto& [cell, flag] : rows) {
    out += indent;
    out += cell;
    const std::size_t w = displayWidth(cell);
    if (w < column) out.append(column - w, ' ');
    out.append(kPadding, ' ');
    if (w >= kMaxCellWidth) {
      out += '\n';
      out += helpIndent;
    }
    const std::vector<std::string> lines = wrap(flag->help, helpWidth);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) out += helpIndent;
      out += lines[i];
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

std::string Options::ManPage(std::string_view name) const {
  std::string out;
  out += ".TH " + roff(name) + " 1\n";
  out += ".SH NAME\n" + roff(name) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(name) + "\n[<flags>]\n";
  out += ".SH OPTIONS\n";
  for (const Flag* flag : flags) {
    if (flag->hidden) continue;
    out += ".TP\n\\fB";
    std::string cell = optionCell(*flag);
    // The table's alignment blanks mean nothing on a manual page.
    const std::size_t start = cell.find_first_not_of(' ');
    out += roff(std::string_view(cell).substr(start));
    out += "\\fR\n";
    out += roff(flag->help);
    out += '\n';
  }
  return out;
}

}  // namespace corvid::flags::detail
