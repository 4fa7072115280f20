/*
 * Turns one log message into the bytes of one line, in one of three shapes: key=value for plain
 * standard error, a coloured and padded line for a terminal, or a template-driven line for the log
 * file. The functions append to a buffer the caller owns and never clear it. The file template is
 * parsed once, when FileFormat is constructed, into two piece lists, one with the caller's
 * position and one without; Append then only walks the list that fits the call.
 */
#include "pkg/logger/output.h"

#include <time.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "pkg/logger/printable.h"
#include "pkg/utils/text.h"

namespace corvid::logger {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Lies above the last Unicode code point, 0x10FFFF, so no decoded character can be mistaken for
// it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

void AppendText(fmt::memory_buffer& out, std::string_view s) {
  out.append(s.data(), s.data() + s.size());
}

// Decodes the UTF-8 sequence at s[i]. Gives its width and sets `r`, or gives
// 1 with `r` = kInvalid for a byte that does not start a valid sequence, so
// that each such byte counts and is escaped on its own.
int DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  const std::size_t width = utils::DecodeUtf8(s, i, r);
  if (width == 0) {
    r = kInvalid;
    return 1;
  }
  return static_cast<int>(width);
}

// Number of characters as the padding counts them: each invalid byte is one.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  char32_t r;
  // Ends on any input because DecodeRune advances by at least 1. A letter, a two-byte character
  // and a stray 0xFF byte count as 3.
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i, r)) ++n;
  return n;
}

// Emits the highest hex digit first: with 2 digits the shift runs 4, 0, so 0x1b becomes 1b. Bits
// above the given digits are dropped, so the caller must pick enough of them for v.
void AppendHexEscape(fmt::memory_buffer& out, char kind, std::uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

// Works on bytes, so a single byte outside ASCII is enough to force quoting. An empty value needs
// none.
bool NeedsQuoting(std::string_view value) {
  for (const char ch : value) {
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '/' ||
                       ch == '@' || ch == '^' || ch == '+' || ch == '_';
    if (!plain) return true;
  }
  return false;
}

// A logfmt value that NeedsQuoting, between double quotes: \a \b \f \n \r
// \t \v by name, \xNN for other control bytes and bytes that are not UTF-8,
// \uNNNN or \UNNNNNNNN for other characters that do not print.
void AppendLogfmtQuoted(fmt::memory_buffer& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const int width = DecodeRune(s, i, r);
    // Must be tested first: r holds only the marker here, and the byte to show has to come from s
    // itself.
    if (r == kInvalid) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      AppendText(out, s.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          AppendText(out, "\\a");
          break;
        case '\b':
          AppendText(out, "\\b");
          break;
        case '\f':
          AppendText(out, "\\f");
          break;
        case '\n':
          AppendText(out, "\\n");
          break;
        case '\r':
          AppendText(out, "\\r");
          break;
        case '\t':
          AppendText(out, "\\t");
          break;
        case '\v':
          AppendText(out, "\\v");
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += static_cast<std::size_t>(width);
  }
  out.push_back('"');
}

// ANSI foreground colours: red, yellow, cyan and white. The return after the switch covers a
// number cast to Level that names no enumerator.
int TerminalColour(Level level) {
  switch (level) {
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    case Level::Debug:
      return 37;
  }
  return 37;
}

// Pads with zeros up to `width` and never cuts: 7 at width 2 gives 07, and width 0 means no
// padding. The buffer holds any 64-bit value with its sign, so the conversion can't run out of
// room.
void AppendDigits(fmt::memory_buffer& out, long long v, int width) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  for (auto n = end - buf; n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

// Binds `placeholder` at its first occurrence in the literal pieces to `slot`,
// or removes it when `slot` is Literal. Values already bound are not searched.
void Bind(std::vector<FileFormat::Piece>& pieces, std::string_view placeholder,
          FileFormat::Slot slot) {
  using Slot = FileFormat::Slot;
  // Splits the piece around the match: binding %levelname% in "[%levelname%] x" leaves "[", the
  // slot and "] x". A placeholder is found only if it lies whole within one literal piece, so
  // earlier bindings limit what later ones can match.
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].slot != Slot::Literal) continue;
    const std::string text = pieces[k].text;
    const auto pos = text.find(placeholder);
    if (pos == std::string::npos) continue;
    const std::string before = text.substr(0, pos);
    const std::string after = text.substr(pos + placeholder.size());
    std::vector<FileFormat::Piece> repl;
    if (slot == Slot::Literal) {
      repl.push_back({Slot::Literal, before + after});
    } else {
      repl.push_back({Slot::Literal, before});
      repl.push_back({slot, {}});
      repl.push_back({Slot::Literal, after});
    }
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k));
    pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(k), repl.begin(), repl.end());
    std::erase_if(pieces, [](const FileFormat::Piece& p) {
      return p.slot == Slot::Literal && p.text.empty();
    });
    // The list has just been changed under k, and only the first occurrence is to be bound.
    return;
  }
}

}  // namespace

std::string_view ConsoleLevelName(Level level) {
  switch (level) {
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
  }
  return "unknown";
}

std::string_view FileLevelName(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARNING";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "UNKNOWN";
}

void AppendConsoleValue(fmt::memory_buffer& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    AppendLogfmtQuoted(out, value);
  } else {
    AppendText(out, value);
  }
}

// A line feed inside the text is quoted as \n, so each message stays on one line. An empty text
// drops the msg key altogether.
void AppendConsoleLine(fmt::memory_buffer& out, Level level, std::string_view text) {
  AppendText(out, "level=");
  AppendConsoleValue(out, ConsoleLevelName(level));
  if (!text.empty()) {
    AppendText(out, " msg=");
    AppendConsoleValue(out, text);
  }
  out.push_back('\n');
}

void AppendTerminalLine(fmt::memory_buffer& out, Level level, std::string_view text) {
  // Just one line feed goes; others inside the text are printed as they are.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  AppendText(out, "\x1b[");
  AppendDigits(out, TerminalColour(level), 0);
  out.push_back('m');
  const std::string_view name = ConsoleLevelName(level);
  // Cuts names to four letters, so warning shows as WARN and error as ERRO. The arithmetic relies
  // on ConsoleLevelName giving lower-case ASCII.
  for (std::size_t i = 0; i < 4 && i < name.size(); ++i) {
    out.push_back(static_cast<char>(name[i] - 'a' + 'A'));
  }
  AppendText(out, "\x1b[0m ");
  AppendText(out, text);
  // Pads by characters, not bytes: "hello" gets 39 spaces, and a text of 44 or more gets none.
  for (std::size_t n = RuneCount(text); n < 44; ++n) out.push_back(' ');
  AppendText(out, " \n");
}

void AppendTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down even before 1970, where truncation would leave a negative remainder and break the
  // fraction digits below.
  const auto secs = floor<seconds>(t);
  const auto nanos = duration_cast<nanoseconds>(t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  AppendDigits(out, tm.tm_year + 1900LL, 4);
  out.push_back('-');
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back('-');
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back('T');
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
  if (nanos != 0) {
    char frac[9];
    long long v = nanos;
    // Fills all nine places from the right, keeping leading zeros: 5000000 ns gives 005000000,
    // trimmed to .005. The trimming stops because nanos is not zero.
    for (int k = 8; k >= 0; --k, v /= 10) frac[k] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out.push_back('.');
    out.append(frac, frac + len);
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so only the size counts: 19800 seconds is 330 minutes, giving
  // +05:30.
  const long minutes = std::labs(offset) / 60;
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

FileFormat::FileFormat(std::string_view lineTemplate) {
  std::vector<Piece> base{{Slot::Literal, std::string(lineTemplate)}};
  std::erase_if(base, [](const Piece& p) { return p.text.empty(); });
  Bind(base, "%time%", Slot::Time);
  Bind(base, "%message%", Slot::Message);
  Bind(base, "%levelname%", Slot::LevelName);

  // Copied before the caller placeholders are bound, because the other list must still find them
  // as plain text.
  withCaller_ = base;
  Bind(withCaller_, "%lineno%", Slot::LineNo);
  Bind(withCaller_, "%filename%", Slot::FileName);
  Bind(withCaller_, "%extends%", Slot::Literal);

  withoutCaller_ = std::move(base);
  // Removes the brackets along with the position, but matches only this exact spelling; a template
  // that arranges the two placeholders otherwise keeps them as literal text.
  Bind(withoutCaller_, "[%filename%:%lineno%]", Slot::Literal);
  Bind(withoutCaller_, "%extends%", Slot::Literal);
}

void FileFormat::Append(fmt::memory_buffer& out, Level level, std::string_view text,
                        std::chrono::system_clock::time_point time,
                        const std::source_location* caller) const {
  for (const Piece& p : caller != nullptr ? withCaller_ : withoutCaller_) {
    switch (p.slot) {
      case Slot::Literal:
        logger::AppendText(out, p.text);
        break;
      case Slot::Time:
        AppendTime(out, time);
        break;
      case Slot::Message:
        // Inserted unescaped, and a placeholder spelled in the message stays as it is, since
        // binding took place in the constructor.
        logger::AppendText(out, text);
        break;
      case Slot::LevelName:
        logger::AppendText(out, FileLevelName(level));
        break;
      case Slot::LineNo:
        // Only withCaller_ holds this slot and FileName, and it is walked only when caller is not
        // null.
        AppendDigits(out, caller->line(), 0);
        break;
      case Slot::FileName:
        logger::AppendText(out, caller->file_name());
        break;
    }
  }
}

}  // namespace corvid::logger
