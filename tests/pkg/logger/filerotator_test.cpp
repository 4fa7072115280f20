#include "pkg/logger/filerotator.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

namespace corvid::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;

// Far more than a test writes, so size does not cause a rotation where this is the limit.
constexpr std::int64_t kLarge = 1 << 30;
// Long enough that a file made during the test does not reach it, which leaves size as the only
// cause of rotation.
constexpr nanoseconds kLongAge = hours(24);

class FileRotatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "corvid-rotator-XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer, so dir_ may be set only after
    // this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log_ = (dir_ / "corvid.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file also reads as an empty string, so a test that expects an empty file has to
  // check separately that it exists.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Replaces existing content, and closes the file at the end of the statement so the writer under
  // test sees all of it.
  static void Put(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // Copy 1 is the newest and copy 4 the oldest.
  std::string Copy(int i) const { return log_ + "." + std::to_string(i); }
  // A sorted set, because the order of directory entries is unspecified. Comparing it whole also
  // reveals unexpected extra files.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path dir_;
  std::string log_;
};

// A clock the test moves by hand.
struct ManualClock {
  FileRotator::TimePoint now = system_clock::now();
  int reads = 0;
  // The returned function refers to this object and does not copy it, so later changes to now take
  // effect. The clock must outlive the writer's use of it, which is why tests declare it before
  // the writer.
  std::function<FileRotator::TimePoint()> Fn() {
    return [this] {
      ++reads;
      return now;
    };
  }
};

TEST_F(FileRotatorTest, FirstLineCreatesTheFile) {
  auto w = NewFileRotator(log_, kLarge, kLongAge);
  EXPECT_FALSE(fs::exists(log_)) << "nothing is opened before the first write";
  const std::string lines[] = {"one\n", "second line\n", "3\n"};
  // Write returns an error that converts to true on failure, so ASSERT_FALSE means that the line
  // was written.
  for (const auto& l : lines) ASSERT_FALSE(w->Write(l));
  EXPECT_EQ(Read(log_), "one\nsecond line\n3\n");
  // 4 + 12 + 2 bytes, line feeds included.
  EXPECT_EQ(w->Size(), 18);
  EXPECT_EQ(Names(), std::set<std::string>{"corvid.log"});
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedToAndCounted) {
  const std::string old(100, 'o');
  Put(log_, old);
  auto w = NewFileRotator(log_, kLarge, kLongAge);
  ASSERT_FALSE(w->Write("new\n"));
  // Counting starts from the size found at opening: 100 + 4. Starting from 0 would let an old file
  // grow past its limit after each restart.
  EXPECT_EQ(w->Size(), 104);
  EXPECT_EQ(Read(log_), old + "new\n");
  EXPECT_FALSE(fs::exists(Copy(1)));
}

TEST_F(FileRotatorTest, RotatesAtTheFirstWriteAfterTheSizeWentOver) {
  auto w = NewFileRotator(log_, 10, kLongAge);
  ASSERT_FALSE(w->Write("1111111\n"));
  ASSERT_FALSE(w->Write("2222222\n"));  // 8 is not over 10
  EXPECT_EQ(Read(log_), "1111111\n2222222\n");
  EXPECT_FALSE(fs::exists(Copy(1)));
  ASSERT_FALSE(w->Write("3333333\n"));  // 16 > 10
  EXPECT_EQ(Read(Copy(1)), "1111111\n2222222\n");
  EXPECT_EQ(Read(log_), "3333333\n");
  // The count starts again with the new file and holds just the third line.
  EXPECT_EQ(w->Size(), 8);
}

TEST_F(FileRotatorTest, MaxSizeZeroKeepsOneLinePerFileAndFiveFiles) {
  auto w = NewFileRotator(log_, 0, kLongAge);
  for (int i = 1; i <= 7; ++i) ASSERT_FALSE(w->Write("line " + std::to_string(i) + "\n"));
  EXPECT_EQ(Read(log_), "line 7\n");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(Read(Copy(i)), "line " + std::to_string(7 - i) + "\n");
  EXPECT_EQ(Names().size(), 5u);
}

TEST_F(FileRotatorTest, SizesBeyondAnyFileNeverRotate) {
  // 10EB and 2^64 - 1 do not fit a signed 64-bit size; no file reaches them.
  for (const std::uint64_t maxSize :
       {std::uint64_t{10'000'000'000'000'000'000u}, std::uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(maxSize);
    fs::remove(log_);
    // A limit that turned negative in a signed conversion would put each write over it, and seven
    // lines would then leave five files.
    auto w = NewFileRotator(log_, maxSize, kLongAge);
    for (int i = 1; i <= 7; ++i) ASSERT_FALSE(w->Write("line " + std::to_string(i) + "\n"));
    EXPECT_EQ(Read(log_), "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\n");
    EXPECT_EQ(Names(), std::set<std::string>{"corvid.log"});
  }
}

TEST_F(FileRotatorTest, AFileTruncatedFromOutsideGoesOnAtItsNewEnd) {
  struct Case {
    const char* name;
    bool existedBefore;  // opened as an existing file, or created by the writer
    bool afterRotation;  // the file the writer made when it rotated
  } cases[] = {{"created", false, false}, {"existing", true, false}, {"rotated", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty directory, so copies from the previous case cannot satisfy
    // the checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.existedBefore) Put(log_, "old\n");
    auto w = NewFileRotator(log_, 30, kLongAge);
    if (c.afterRotation) {
      // These 32 bytes exceed the limit of 30, but only the next write acts on that.
      ASSERT_FALSE(w->Write(std::string(31, 'r') + "\n"));
      ASSERT_FALSE(w->Write("after rotation\n"));  // rotates before this line
      ASSERT_TRUE(fs::exists(Copy(1)));
    }
    ASSERT_FALSE(w->Write("0123456789abcdefghi\n"));  // 20 bytes
    ASSERT_EQ(::truncate(log_.c_str(), 0), 0);        // copytruncate, ": > corvid.log"
    ASSERT_FALSE(w->Write("second 0123456789ab\n"));  // lands at 0, not past a hole
    // The count passes 30 while the file holds 20 or 26 bytes: no rotation.
    ASSERT_FALSE(w->Write("third\n"));
    EXPECT_EQ(Read(log_), "second 0123456789ab\nthird\n");
    // Reports the real size, 20 + 6, and no longer includes the bytes that were cut off.
    EXPECT_EQ(w->Size(), 26);
    EXPECT_EQ(fs::exists(Copy(1)), c.afterRotation);
    EXPECT_FALSE(fs::exists(Copy(2)));
    // Over the limit by the file's own size: rotates as before.
    ASSERT_FALSE(w->Write("0123456789\n"));
    // The file now holds 26 + 11 = 37 bytes, so this line rotates it.
    ASSERT_FALSE(w->Write("next\n"));
    EXPECT_EQ(Read(Copy(1)), "second 0123456789ab\nthird\n0123456789\n");
    EXPECT_EQ(Read(log_), "next\n");
  }
}

TEST_F(FileRotatorTest, MaxAgeZeroRotatesBeforeEveryLine) {
  auto w = NewFileRotator(log_, kLarge, nanoseconds(0));
  ASSERT_FALSE(w->Write("a\n"));
  // The file created for the first line was already older than zero.
  EXPECT_EQ(Read(log_), "a\n");
  // Needed before the next check, since reading a missing file would give an empty string too.
  ASSERT_TRUE(fs::exists(Copy(1)));
  EXPECT_EQ(Read(Copy(1)), "");
  ASSERT_FALSE(w->Write("b\n"));
  EXPECT_EQ(Read(log_), "b\n");
  EXPECT_EQ(Read(Copy(1)), "a\n");
  // The empty file from the first write has moved up by one; empty files count as copies like
  // others.
  EXPECT_EQ(Read(Copy(2)), "");
}

TEST_F(FileRotatorTest, AgeCountsFromModificationTimeAndIsStrict) {
  Put(log_, "old\n");
  ManualClock clock;
  const auto mtime = system_clock::now() - hours(2);
  const auto ns = duration_cast<nanoseconds>(mtime.time_since_epoch()).count();
  // utimensat takes access time and modification time, each split into whole seconds and remaining
  // nanoseconds. Both get the same value here.
  const timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                             {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, log_.c_str(), times, 0), 0);

  auto w = NewFileRotator(log_, kLarge, hours(1));
  // Has to happen before the first write, which opens the file and already judges its age.
  w->SetClockForTest(clock.Fn());
  clock.now = mtime + hours(1);  // exactly maxAge: not over it
  ASSERT_FALSE(w->Write("a\n"));
  EXPECT_EQ(Read(log_), "old\na\n");
  EXPECT_FALSE(fs::exists(Copy(1)));

  clock.now = mtime + hours(1) + nanoseconds(1);
  // One nanosecond over the maximum is enough. The write of "a" changed the file's modification
  // time on disk, yet the age still counts from the time found at opening; otherwise a busy log
  // would not grow old.
  ASSERT_FALSE(w->Write("b\n"));
  EXPECT_EQ(Read(Copy(1)), "old\na\n");
  EXPECT_EQ(Read(log_), "b\n");

  // The age starts again at the rotation.
  clock.now += hours(1);
  // The clock is exactly one hour past the rotation, which again is not over the maximum.
  ASSERT_FALSE(w->Write("c\n"));
  EXPECT_EQ(Read(log_), "b\nc\n");
}

// Counting the reads fixes the order of the checks: size comes first, and the age test is left out
// once size has decided.
TEST_F(FileRotatorTest, ClockIsReadOnlyWhenTheSizeTestFails) {
  ManualClock clock;
  auto w = NewFileRotator(log_, 4, kLongAge);
  w->SetClockForTest(clock.Fn());
  ASSERT_FALSE(w->Write("12345\n"));  // creation stamps the start, then the age test
  EXPECT_EQ(clock.reads, 2);
  clock.reads = 0;
  ASSERT_FALSE(w->Write("x\n"));  // 6 > 4: rotates without the age test
  EXPECT_EQ(clock.reads, 1) << "only the new file's start time";
  clock.reads = 0;
  ASSERT_FALSE(w->Write("y\n"));  // 2 is not over 4: one age test
  EXPECT_EQ(clock.reads, 1);
}

TEST_F(FileRotatorTest, AllCopiesPresentDropsTheOldest) {
  Put(log_, "current\n");
  for (int i = 1; i <= 4; ++i) Put(Copy(i), "copy " + std::to_string(i) + "\n");
  auto w = NewFileRotator(log_, 0, kLongAge);
  ASSERT_FALSE(w->Write("new\n"));  // the existing file is over 0 bytes
  // Each copy moved up one number and the old copy 4 is gone. The contents survive only if the
  // higher numbers move first; starting at copy 1 would overwrite copy 2.
  EXPECT_EQ(Read(log_), "new\n");
  EXPECT_EQ(Read(Copy(1)), "current\n");
  EXPECT_EQ(Read(Copy(2)), "copy 1\n");
  EXPECT_EQ(Read(Copy(3)), "copy 2\n");
  EXPECT_EQ(Read(Copy(4)), "copy 3\n");
  EXPECT_EQ(Names().size(), 5u);
}

TEST_F(FileRotatorTest, GapInCopiesIsNotClosed) {
  Put(log_, "current\n");
  Put(Copy(1), "copy 1\n");
  Put(Copy(3), "copy 3\n");
  auto w = NewFileRotator(log_, 0, kLongAge);
  // Copies 1 and 3 each move up by one, to 2 and 4, so number 3 is now empty. The missing number
  // does not stop the older copy from moving.
  ASSERT_FALSE(w->Write("new\n"));
  EXPECT_EQ(Read(log_), "new\n");
  EXPECT_EQ(Read(Copy(1)), "current\n");
  EXPECT_EQ(Read(Copy(2)), "copy 1\n");
  EXPECT_FALSE(fs::exists(Copy(3)));
  EXPECT_EQ(Read(Copy(4)), "copy 3\n");
}

TEST_F(FileRotatorTest, MissingDirectoryIsCreatedWithParents) {
  // With an empty umask the modes on disk are exactly those requested. The mask belongs to the
  // whole process, so the old one is put back at the end.
  const mode_t old = ::umask(0);
  const fs::path nested = dir_ / "a" / "b" / "c";
  const std::string path = (nested / "corvid.log").string();
  // Creating the writer makes the missing directories, while the log file itself waits for the
  // first write.
  auto w = NewFileRotator(path, kLarge, kLongAge);
  struct stat st;
  for (const fs::path& d : {dir_ / "a", dir_ / "a" / "b", nested}) {
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  EXPECT_FALSE(fs::exists(path));
  ASSERT_FALSE(w->Write("x\n"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ::umask(old);
}

TEST_F(FileRotatorTest, UnusableDirectoryFailsEveryWrite) {
  Put((dir_ / "file").string(), "");
  const std::string path = (dir_ / "file" / "sub" / "corvid.log").string();
  auto w = NewFileRotator(path, kLarge, kLongAge);  // never fails
  // The second round shows that the failure is reported again for each line and does not turn into
  // silence.
  for (int i = 0; i < 2; ++i) {
    const utils::Error err = w->Write("x\n");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "stat " + path + ": not a directory");
  }
}

TEST_F(FileRotatorTest, OpenFailureNamesOperationPathAndReason) {
  fs::create_directory(log_);  // the log path is a directory
  auto w = NewFileRotator(log_, kLarge, kLongAge);
  // The path exists, so it is the opening for writing that fails, and the message names that
  // operation.
  const utils::Error err = w->Write("x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + log_ + ": is a directory");
}

TEST_F(FileRotatorTest, FailedDeleteDropsLinesUntilTheObstacleIsGone) {
  Put(log_, "current\n");
  for (int i = 1; i <= 3; ++i) Put(Copy(i), "copy " + std::to_string(i) + "\n");
  fs::create_directory(Copy(4));
  Put(Copy(4) + "/keep", "x");  // a non-empty directory cannot be deleted
  auto w = NewFileRotator(log_, 0, kLongAge);

  // The existing content is over 0 bytes, so rotation comes first. It fails at deleting copy 4,
  // and the line is not written to the old file instead.
  utils::Error err = w->Write("lost\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove " + Copy(4) + ": directory not empty");

  // The closed descriptor is never used again: a file opened now may get its
  // number, and must not receive the next line.
  const std::string other = (dir_ / "other").string();
  // open returns the lowest free descriptor number, which is likely the one the writer has just
  // closed.
  const int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  err = w->Write("lost too\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove " + Copy(4) + ": directory not empty");
  ::close(fd);
  EXPECT_EQ(Read(other), "");
  // Neither line was written, and the log stays under its own name.
  EXPECT_EQ(Read(log_), "current\n");

  fs::remove_all(Copy(4));
  ASSERT_FALSE(w->Write("kept\n"));  // the log file is opened again and rotated
  EXPECT_EQ(Read(log_), "kept\n");
  EXPECT_EQ(Read(Copy(1)), "current\n");
  // Copy 3 moved only once, so the two failed attempts had not shifted any copies.
  EXPECT_EQ(Read(Copy(4)), "copy 3\n");
}

TEST_F(FileRotatorTest, FailedRenameOfTheLogFileRecoversAtTheNextWrite) {
  auto w = NewFileRotator(log_, 0, kLongAge);
  ASSERT_FALSE(w->Write("first\n"));
  // The writer still holds the open file, so it notices the loss only when it tries to rename the
  // path.
  ASSERT_EQ(::unlink(log_.c_str()), 0);  // the file vanishes under the writer

  const utils::Error err = w->Write("lost\n");
  ASSERT_TRUE(err);
  // A failed rename names both paths, source first.
  EXPECT_EQ(err.Message(), "rename " + log_ + " " + Copy(1) + ": no such file or directory");

  // The next write creates the file again; the count of the vanished file
  // (6 > 0) still stands, so the new file is rotated at once.
  ASSERT_FALSE(w->Write("third\n"));
  EXPECT_EQ(Read(log_), "third\n");
  EXPECT_EQ(Read(Copy(1)), "");
  EXPECT_EQ(w->Size(), 6);
}

TEST_F(FileRotatorTest, RemovedDirectoryIsMadeAgainAtTheNextOpen) {
  const fs::path logs = dir_ / "logs";
  const std::string path = (logs / "corvid.log").string();
  auto w = NewFileRotator(path, 0, kLongAge);
  ASSERT_FALSE(w->Write("first\n"));
  // Takes away the log together with its directory while the writer has the file open.
  fs::remove_all(logs);

  // The rotation finds nothing to rename; the open after it makes the
  // directory and the file again.
  EXPECT_TRUE(w->Write("lost\n"));
  ASSERT_FALSE(w->Write("back\n"));
  struct stat st;
  ASSERT_EQ(::stat(logs.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the line after the failed one is in the file; "lost" is not written later.
  EXPECT_EQ(Read(path), "back\n");
}

// corvid runs as root: a link at the log path would have it append to any
// file the link names, or create one wherever the link points.
TEST_F(FileRotatorTest, ASymbolicLinkAtTheLogPathIsNeverFollowed) {
  const std::string target = (dir_ / "target").string();
  const struct {
    const char* name;
    bool targetExists;
  } cases[] = {{"a link to a file", true}, {"a link to nothing", false}};
  for (const auto& c : cases) {
    fs::remove(target);
    fs::remove(log_);
    if (c.targetExists) Put(target, "private\n");
    fs::create_symlink(target, log_);
    auto w = NewFileRotator(log_, kLarge, kLongAge);
    const utils::Error refused = w->CheckPath();
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused.Message(),
              "log_path " + log_ + " is a symbolic link, which the log is never written through")
        << c.name;
    for (int i = 0; i < 2; ++i) {
      const utils::Error err = w->Write("x\n");
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(),
                "open " + log_ + ": is a symbolic link, which the log is never written through")
          << c.name;
    }
    EXPECT_EQ(fs::exists(target), c.targetExists) << c.name;
    if (c.targetExists) {
      EXPECT_EQ(Read(target), "private\n") << c.name;
    }
  }
  // A plain file, or none yet, passes the check.
  fs::remove(log_);
  EXPECT_FALSE(NewFileRotator(log_, kLarge, kLongAge)->CheckPath());
  Put(log_, "");
  EXPECT_FALSE(NewFileRotator(log_, kLarge, kLongAge)->CheckPath());
}

// After a rotation that failed once it had closed the file, the next line
// opens the log path again; a link put there meanwhile is refused.
TEST_F(FileRotatorTest, ALinkPutThereAfterAFailedRotationIsRefused) {
  const std::string target = (dir_ / "target").string();
  Put(target, "private\n");
  fs::create_directory(Copy(4));
  Put(Copy(4) + "/keep", "x");  // a non-empty directory cannot be deleted
  for (int i = 1; i <= 3; ++i) Put(Copy(i), "");
  auto w = NewFileRotator(log_, 0, kLongAge);
  ASSERT_FALSE(w->Write("first\n"));
  ASSERT_TRUE(w->Write("rotation fails\n"));

  fs::rename(log_, dir_ / "moved");
  fs::create_symlink(target, log_);
  fs::remove_all(Copy(4));
  const utils::Error err = w->Write("refused\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "open " + log_ + ": is a symbolic link, which the log is never written through");
  EXPECT_EQ(Read(target), "private\n");

  fs::remove(log_);
  ASSERT_FALSE(w->Write("kept\n"));
  EXPECT_EQ(Read(log_), "kept\n");
  EXPECT_EQ(Read(target), "private\n");
}

// The clock that spaces the checks of the log file's name, moved by hand.
struct CheckClock {
  steady_clock::time_point now = steady_clock::now();
  std::function<steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
  void Pass() { now += FileRotator::kNameCheckEvery; }
};

// A log file removed while open (with its directory, or alone) keeps taking
// lines that no one can read. The first line due to check finds it has no
// name: the lines since the last check are read back from it and go, with
// that line, to the file made again.
TEST_F(FileRotatorTest, ARemovedLogFileGivesItsUncheckedLinesToTheFileMadeAgain) {
  const fs::path logs = dir_ / "logs";
  const std::string path = (logs / "corvid.log").string();
  const struct {
    const char* name;
    std::function<void()> remove;
  } cases[] = {
      {"the directory removed", [&] { fs::remove_all(logs); }},
      {"the file removed", [&] { fs::remove(path); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(logs);
    CheckClock clock;
    auto w = NewFileRotator(path, kLarge, kLongAge);
    w->SetCheckClockForTest(clock.Fn());
    ASSERT_FALSE(w->Write("first\n")) << c.name;
    clock.Pass();
    ASSERT_FALSE(w->Write("checked\n")) << c.name;  // the file still had its name
    c.remove();
    ASSERT_FALSE(w->Write("unchecked\n")) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name << ": checked before its time";
    clock.Pass();
    ASSERT_FALSE(w->Write("due\n")) << c.name;
    EXPECT_EQ(Read(path), "checked\nunchecked\ndue\n") << c.name;
    EXPECT_EQ(w->Size(), 22) << c.name;
    EXPECT_EQ(w->TakeStranded(), "") << c.name;
  }
}

// At the end of the process no later line would find a removal: Sync checks
// at once.
TEST_F(FileRotatorTest, SyncChecksTheNameAtOnce) {
  const fs::path logs = dir_ / "logs";
  const std::string path = (logs / "corvid.log").string();
  CheckClock clock;
  auto w = NewFileRotator(path, kLarge, kLongAge);
  w->SetCheckClockForTest(clock.Fn());
  EXPECT_FALSE(w->Sync()) << "nothing open yet";
  ASSERT_FALSE(w->Write("first\n"));
  fs::remove_all(logs);
  ASSERT_FALSE(w->Write("last\n"));
  ASSERT_FALSE(w->Sync());
  EXPECT_EQ(Read(path), "first\nlast\n");

  fs::remove_all(logs);
  Put(logs.string(), "");
  const utils::Error err = w->Sync();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound)) << err.Message();
  EXPECT_EQ(w->TakeStranded(), "first\nlast\n");
}

// A removed log directory that cannot be made again (a file stands in its
// place): every line fails, coded as gone, until the directory is back; the
// lines read back from the removed file are handed over with the first
// failure.
TEST_F(FileRotatorTest, ALogDirectoryThatCannotBeMadeAgainIsGoneUntilItIsBack) {
  const fs::path logs = dir_ / "logs";
  const std::string path = (logs / "corvid.log").string();
  const auto replaceDirectory = [&] {
    fs::remove_all(logs);
    Put(logs.string(), "");
  };
  const auto expectGone = [&](FileRotator& w, const std::string& stranded, const char* name) {
    for (int i = 0; i < 3; ++i) {
      const utils::Error err = w.Write("lost\n");
      ASSERT_TRUE(err) << name;
      EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound)) << name << ": " << err.Message();
      EXPECT_EQ(w.TakeStranded(), i == 0 ? stranded : "") << name;
    }
    fs::remove(logs);
    fs::create_directory(logs);
    ASSERT_FALSE(w.Write("back\n")) << name;
    EXPECT_EQ(Read(path), "back\n") << name;
  };
  {
    // Found by the check between rotations.
    CheckClock clock;
    auto w = NewFileRotator(path, kLarge, kLongAge);
    w->SetCheckClockForTest(clock.Fn());
    ASSERT_FALSE(w->Write("first\n"));
    clock.Pass();
    ASSERT_FALSE(w->Write("checked\n"));
    replaceDirectory();
    ASSERT_FALSE(w->Write("unchecked\n"));
    clock.Pass();
    expectGone(*w, "checked\nunchecked\n", "between rotations");
  }
  {
    // Found by the rotation, before the check is due.
    fs::remove_all(logs);
    CheckClock clock;
    auto w = NewFileRotator(path, 0, kLongAge);
    w->SetCheckClockForTest(clock.Fn());
    ASSERT_FALSE(w->Write("first\n"));
    ASSERT_FALSE(w->Write("second\n"));  // rotated: first is in copy 1
    replaceDirectory();
    expectGone(*w, "second\n", "at a rotation");
  }
  // Failures of a log file never opened are not taken for a removal.
  const std::string never = (dir_ / "file" / "corvid.log").string();
  Put((dir_ / "file").string(), "");
  const utils::Error err = NewFileRotator(never, kLarge, kLongAge)->Write("x\n");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(utils::ErrorCode::kNotFound));
}

// A file removed and another put in its place before a rotation: the
// rotation moves the new file to copy 1, and the lines the removed one took
// since the last check begin the next file.
TEST_F(FileRotatorTest, LinesOfAFileRemovedBeforeARotationBeginTheNextFile) {
  CheckClock clock;
  auto w = NewFileRotator(log_, 10, kLongAge);
  w->SetCheckClockForTest(clock.Fn());
  ASSERT_FALSE(w->Write("aaaa\n"));
  ASSERT_FALSE(w->Write("bbbb\n"));
  fs::remove(log_);
  Put(log_, "other\n");
  ASSERT_FALSE(w->Write("cccc\n"));  // 10 bytes: not over the size yet
  ASSERT_FALSE(w->Write("dddd\n"));  // 15 bytes: the rotation finds the removal
  EXPECT_EQ(Read(Copy(1)), "other\n");
  EXPECT_EQ(Read(log_), "aaaa\nbbbb\ncccc\ndddd\n");
}

TEST_F(FileRotatorTest, CloseThenWriteAppendsAgain) {
  auto w = NewFileRotator(log_, kLarge, kLongAge);
  // Closing without an open file is not an error.
  EXPECT_FALSE(w->Close()) << "nothing open yet";
  ASSERT_FALSE(w->Write("a\n"));
  EXPECT_FALSE(w->Close());
  ASSERT_FALSE(w->Write("b\n"));
  EXPECT_EQ(Read(log_), "a\nb\n");
  // Two bytes from before the close and two after: opening again takes the size from the file.
  EXPECT_EQ(w->Size(), 4);
}

TEST_F(FileRotatorTest, WrittenThroughTheLoggerAsFileLines) {
  auto w = NewFileRotator(log_, kLarge, kLongAge);
  // The logger takes over the writer, so w is empty from here on and the result is read from disk.
  Init(std::move(w), "info");
  Infof("through the logger");
  // Read before the reset, so the checks do not depend on what the reset does with the writer.
  const std::string content = Read(log_);
  ResetForTest();
  EXPECT_THAT(content, ::testing::StartsWith("[INFO] "));
  // The line names the source file that made the call, which is this one, and not a file of the
  // logger.
  EXPECT_THAT(content, HasSubstr(std::string("[") + __FILE__ + ":"));
  EXPECT_THAT(content, ::testing::EndsWith("]:  through the logger\n"));
}

}  // namespace
}  // namespace corvid::logger
