#pragma once

// The log file writer: appends each line to one file and rotates that file by
// size and by age, keeping it and up to four older copies named <path>.1
// (newest) to <path>.4 (oldest).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/logger/logger.h"
#include "pkg/utils/error.h"

namespace corvid::logger {

class FileRotator final : public Writer {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Creates the directory of `path` with its missing parents (0755) if it does
  // not exist; failures are left for the first write to report. Opens no file.
  // A maxSize beyond any file's size (2^63 bytes and more) never rotates.
  FileRotator(std::string path, std::uint64_t maxSize, std::chrono::nanoseconds maxAge);
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Writes one line with one write call, after opening the file on first use
  // and rotating it when its size is over maxSize or its age over maxAge. The
  // file is always opened for appending, so a file truncated from outside
  // (copytruncate, ": > file") goes on at its new end; before rotating by
  // size the writer takes the size from the file itself. An open that creates
  // the file makes its directory again if it was removed. The file is never
  // opened through a symbolic link: a link at the path fails the write.
  //
  // A log file removed while open (its directory removed with it, say) is
  // noticed by the first line kNameCheckEvery after the last check, or by
  // the next rotation: the lines it took since the last check are read back
  // from it and written, like that line, to the log file made again. When
  // the file cannot be made again, that write and every one after it until
  // the file can be opened give an error coded kNotFound (the log is gone,
  // not merely failing), and the lines read back wait in TakeStranded.
  utils::Error Write(std::string_view line) override;

  // Lines taken back from a removed log file that could not be written
  // again; empty after the call.
  std::string TakeStranded() override;
  // Checks the file's name now, as a line would when the check is due.
  utils::Error Sync() override;

  // How often a line checks that the log file still has a name. Each check
  // costs a file status query, which after a write costs more than the write
  // itself; between checks a removal goes unnoticed, but loses nothing.
  static constexpr std::chrono::milliseconds kNameCheckEvery{100};

  // An error when the log path is a symbolic link, which no write would
  // follow; nothing else about the path is checked here (a missing or
  // unusable directory is left to the writes).
  utils::Error CheckPath() const;

  // Closes the current file if there is one and gives that close's error. A
  // later Write opens the log file again as on first use.
  utils::Error Close();

  // Bytes in the current file as counted by the writer; corrected from the
  // file when the count passes maxSize.
  std::int64_t Size() const { return size_; }

  // Replaces the clock used for the age test; an empty function restores the
  // system clock.
  void SetClockForTest(std::function<TimePoint()> clock) { clock_ = std::move(clock); }
  // The same for the clock that spaces the checks of the file's name.
  void SetCheckClockForTest(std::function<std::chrono::steady_clock::time_point()> clock) {
    checkClock_ = std::move(clock);
  }

 private:
  utils::Error setupCurrent();
  // Writes the whole line to the current file.
  utils::Error writeCurrent(std::string_view line);
  // Checks, when due or `now`, that the current file still has a name, and
  // moves what it took since the last check to the log file made again when
  // not.
  utils::Error checkName(bool now);
  // True when the current file has no name left, with what it took since
  // the last check read back into stranded_.
  bool strand();
  // The last unchecked_ bytes of the current file, `fileSize` bytes long.
  std::string readTail(std::int64_t fileSize) const;
  // Marks the file just opened: it has a name, nothing unchecked.
  void opened();
  // `err`, coded kNotFound while the log file is gone.
  utils::Error gone(utils::Error err) const;
  bool shouldRotate();
  utils::Error rotate();
  std::string getLogPath(int i) const;
  TimePoint now() const;

  std::string basePath_;
  std::uint64_t maxSize_;
  std::chrono::nanoseconds maxAge_;
  int current_ = -1;            // file descriptor, -1 for none
  bool gone_ = false;           // the file was removed and has not been opened again
  std::int64_t unchecked_ = 0;  // bytes written since the file last had a name
  std::chrono::steady_clock::time_point nameCheckedAt_{};
  std::string stranded_;  // read back from a removed file, not written again
  std::int64_t size_ = 0;
  TimePoint startTime_{};
  int keepFiles_ = 5;
  std::function<TimePoint()> clock_;
  std::function<std::chrono::steady_clock::time_point()> checkClock_;
};

std::unique_ptr<FileRotator> NewFileRotator(std::string path, std::uint64_t maxSize,
                                            std::chrono::nanoseconds maxAge);

}  // namespace corvid::logger
