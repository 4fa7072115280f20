#include "pkg/logger/logger.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/logger/output.h"
#include "pkg/utils/ascii.h"

namespace corvid::logger {
namespace {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// Everything behind the one lock: the output, the format, caller reporting and
// the reused line buffer. The level lives outside, read without the lock.
struct State {
  std::mutex mu;
  std::unique_ptr<Writer> writer;  // null: standard error
  bool fileFormat = false;
  bool reportCaller = false;
  std::optional<bool> terminal;  // decided at the first console line
  bool outputGone = false;       // the writer's output is gone, told once
  Clock clock;                   // empty: the system clock
  const FileFormat format;
  fmt::memory_buffer line;
};

constinit std::atomic<int> currentLevel{static_cast<int>(Level::Info)};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Tells on standard error that the writer failed with `err`, followed by the
// lines it lost again; the caller then writes its own line there. While the
// output is gone, one notice stands for every line. s.mu is held.
void Failed(State& s, const utils::Error& err) {
  const bool gone = err.Is(utils::ErrorCode::kNotFound);
  if (!gone || !s.outputGone) {
    fmt::memory_buffer notice;
    fmt::format_to(std::back_inserter(notice), "Failed to write to log, {}{}\n", err.Message(),
                   gone ? "; log lines go to standard error until the log file is back" : "");
    WriteAll(STDERR_FILENO, std::string_view(notice.data(), notice.size()));
  }
  if (gone) s.outputGone = true;
  WriteAll(STDERR_FILENO, s.writer->TakeStranded());
}

// Formats one message into s.line and hands it to the output; s.mu is held.
void Emit(State& s, Level level, std::string_view text, const std::source_location& caller) {
  s.line.clear();
  if (s.fileFormat) {
    const auto now = s.clock ? s.clock() : std::chrono::system_clock::now();
    s.format.Append(s.line, level, text, now, s.reportCaller ? &caller : nullptr);
  } else {
    if (!s.terminal) s.terminal = isatty(STDERR_FILENO) == 1;
    if (*s.terminal) {
      AppendTerminalLine(s.line, level, text);
    } else {
      AppendConsoleLine(s.line, level, text);
    }
  }
  const std::string_view out(s.line.data(), s.line.size());
  if (!s.writer) {
    WriteAll(STDERR_FILENO, out);
    return;
  }
  if (const utils::Error err = s.writer->Write(out)) {
    Failed(s, err);
    WriteAll(STDERR_FILENO, out);
    return;
  }
  if (!std::exchange(s.outputGone, false)) return;
  // Back: the file tells where the lines in between went.
  fmt::memory_buffer notice;
  const auto here = std::source_location::current();
  s.format.Append(notice, Level::Warning,
                  "The log file was missing: the lines logged meanwhile went to standard error",
                  s.clock ? s.clock() : std::chrono::system_clock::now(),
                  s.reportCaller ? &here : nullptr);
  (void)s.writer->Write(std::string_view(notice.data(), notice.size()));
}

}  // namespace

void InitDefaultLog() {
  Init(nullptr, "info");
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fileFormat = false;
}

void Init(std::unique_ptr<Writer> writer, std::string_view level) {
  if (writer) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.reportCaller = true;
    s.fileFormat = true;
    s.writer = std::move(writer);
  }
  const std::string lower = utils::ToLower(level);
  if (lower == "debug") {
    currentLevel.store(static_cast<int>(Level::Debug));
  } else if (lower == "info") {
    currentLevel.store(static_cast<int>(Level::Info));
  } else if (lower == "warn") {
    currentLevel.store(static_cast<int>(Level::Warning));
  } else {
    currentLevel.store(static_cast<int>(Level::Warning));
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= currentLevel.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view text, const std::source_location& caller) {
  if (!Enabled(level)) return;
  State& s = state();
  std::lock_guard lock(s.mu);
  Emit(s, level, text, caller);
}

void Sync() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.writer) return;
  if (const utils::Error err = s.writer->Sync()) Failed(s, err);
}

namespace detail {
void LogOutputText(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Write(Level::Info, text, std::source_location::current());
}
}  // namespace detail

void SetTerminalForTest(bool terminal) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.terminal = terminal;
}

void SetClockForTest(Clock clock) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.clock = std::move(clock);
}

void ResetForTest() {
  State& s = state();
  std::unique_ptr<Writer> old;
  {
    std::lock_guard lock(s.mu);
    old = std::move(s.writer);
    s.fileFormat = false;
    s.reportCaller = false;
    s.terminal.reset();
    s.outputGone = false;
    s.clock = nullptr;
  }
  currentLevel.store(static_cast<int>(Level::Info));
}

}  // namespace corvid::logger
