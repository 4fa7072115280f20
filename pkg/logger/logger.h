#pragma once

// The process-wide leveled logger. Before set-up it writes short key=value
// lines to standard error; once Init is given a writer every line goes to that
// writer only, in the bracketed file format with the caller's source position.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/utils/error.h"

namespace corvid::logger {

// A lower number is more severe. A message is written when its number is at
// most the current level.
enum class Level : int { Error = 2, Warning = 3, Info = 4, Debug = 5 };

// The logging settings of the configuration file.
struct Config {
  std::string Level = "debug";
  std::string LogPath = "/var/log/corvid.log";
  std::string MaxSize = "10MB";
  std::chrono::nanoseconds MaxAge = std::chrono::hours(168);
};

// A byte sink for formatted lines; called under the logger's lock, one line
// per call. A failed Write sends its line to standard error after a notice;
// one coded kNotFound says the output is gone until a later Write succeeds,
// and the notice then comes once for all the lines until then.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual utils::Error Write(std::string_view line) = 0;
  // After a failed Write: earlier lines the writer had taken and has lost
  // again, to go to standard error before the failed line.
  virtual std::string TakeStranded() { return {}; }
  // Makes sure that the lines taken so far are where they belong, as a
  // Write would before its line; for the end of the process.
  virtual utils::Error Sync() { return {}; }
};

// Enters the console phase: standard error, level info, no time stamp.
void InitDefaultLog();

// With a writer: enters the file phase (caller reporting on, file format,
// `writer` the only output). Then sets the current level from `level`
// ("debug", "info" or "warn" in any case; anything else gives warning and two
// warning messages).
void Init(std::unique_ptr<Writer> writer, std::string_view level);

// True when a message at `level` would be written.
bool Enabled(Level level);

// Has the writer make sure of the lines it took (Writer::Sync), telling on
// standard error what it could not; called as the process ends.
void Sync();

// Writes `text`, which is already formatted, at `level` with its caller.
void Write(Level level, std::string_view text, const std::source_location& caller);

// Formats the template and writes it at `level` as a line of `caller`: for
// a helper that logs on behalf of the code that called it, so that the line
// names that code and not the helper.
template <typename... Args>
void Log(Level level, const std::source_location& caller, fmt::format_string<Args...> format,
         Args&&... args) {
  if (!Enabled(level)) return;
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
  Write(level, std::string_view(buf.data(), buf.size()), caller);
}

// Logging calls: `logger::Infof("Server is running on {}", address);`. The
// caller's source position is captured at the call site.
#define CORVID_LOGGER_LEVEL_FN(NAME, LEVEL)                                      \
  template <typename... Args>                                                    \
  struct NAME {                                                                  \
    NAME(fmt::format_string<Args...> format, Args&&... args,                     \
         const std::source_location& caller = std::source_location::current()) { \
      Log(LEVEL, caller, format, std::forward<Args>(args)...);                   \
    }                                                                            \
  };                                                                             \
  template <typename... Args>                                                    \
  NAME(fmt::format_string<Args...>, Args&&...) -> NAME<Args...>;

CORVID_LOGGER_LEVEL_FN(Errorf, Level::Error)
CORVID_LOGGER_LEVEL_FN(Warnf, Level::Warning)
CORVID_LOGGER_LEVEL_FN(Infof, Level::Info)
CORVID_LOGGER_LEVEL_FN(Debugf, Level::Debug)
#undef CORVID_LOGGER_LEVEL_FN

namespace detail {
void LogOutputText(std::string_view text);
}  // namespace detail

// Formats the template, writes the result to standard output exactly as it is
// (no line feed added, flushed) and logs the same text at level info.
template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
  detail::LogOutputText(std::string_view(buf.data(), buf.size()));
}

// Hooks for tests.
// Fixes whether standard error counts as a terminal for console lines, instead
// of asking the terminal-attributes query at the first console line.
void SetTerminalForTest(bool terminal);
// Replaces the clock that stamps file lines; an empty function restores the
// system clock.
void SetClockForTest(std::function<std::chrono::system_clock::time_point()> clock);
// Returns to the state at process start: console format on standard error,
// level info, caller reporting off, the terminal decision not yet taken, the
// system clock. A writer installed by Init is destroyed.
void ResetForTest();

}  // namespace corvid::logger
