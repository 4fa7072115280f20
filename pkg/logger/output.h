#pragma once

// Line formats of the logger: the console lines written to standard error
// before set-up, and the bracketed lines of the log file. Each appends one
// whole line to a caller-owned buffer, so the logger can reuse one buffer.

#include <fmt/format.h>

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace corvid::logger {

// "error", "warning", "info", "debug".
std::string_view ConsoleLevelName(Level level);
// "ERROR", "WARNING", "INFO", "DEBUG".
std::string_view FileLevelName(Level level);

// Appends `value` bare when it consists only of ASCII letters, digits and
// - . / @ ^ + _ (or is empty), otherwise double-quoted with backslash escapes.
void AppendConsoleValue(fmt::memory_buffer& out, std::string_view value);

// A console line for a standard error that is not a terminal:
// level=info msg="text"\n (msg left out for an empty text).
void AppendConsoleLine(fmt::memory_buffer& out, Level level, std::string_view text);

// A console line for a terminal: the coloured four-letter level, then the text
// without one trailing newline, padded to 44 characters.
void AppendTerminalLine(fmt::memory_buffer& out, Level level, std::string_view text);

// Appends `t` in local time as RFC 3339 with the nanoseconds trimmed of
// trailing zeros: 2025-03-02T09:30:00.5+08:00, or Z for a zero offset.
void AppendTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point t);

// The log file format. The line template is compiled once: each placeholder
// (%time%, %message%, %levelname%, %lineno%, %filename%, %extends%) is bound
// to its first occurrence in the template, in that order, and inserted values
// are never searched again, so placeholders inside a message stay as written.
class FileFormat {
 public:
  static constexpr std::string_view kDefaultTemplate =
      "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

  explicit FileFormat(std::string_view lineTemplate = kDefaultTemplate);

  // Appends the line of one message; `caller` is null when the message has
  // none, which removes the whole "[%filename%:%lineno%]" from the line.
  void Append(fmt::memory_buffer& out, Level level, std::string_view text,
              std::chrono::system_clock::time_point time, const std::source_location* caller) const;

  enum class Slot { Literal, Time, Message, LevelName, LineNo, FileName };
  struct Piece {
    Slot slot;
    std::string text;  // for Slot::Literal
  };

 private:
  std::vector<Piece> withCaller_;
  std::vector<Piece> withoutCaller_;
};

}  // namespace corvid::logger
