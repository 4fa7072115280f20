#include "internal/lxc/statfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/lxc/cpu.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::TempDir;
using testing_util::values;

// Generation `k` of a cpu.stat file: every value is k, so a record made of
// two generations shows two values. usage_usec comes first and the other
// keys last, `padding` lines of keys the parser skips between them, so that
// the file takes several reads and a read cut short misses keys.
std::string generation(int k, int padding) {
  const std::string v = std::to_string(k);
  std::string out = "usage_usec " + v + "\n";
  for (int i = 0; i < padding; ++i) out += "pad_" + std::to_string(i) + " " + v + "\n";
  for (const char* key : {"user_usec", "system_usec", "core_sched.force_idle_usec", "nr_periods",
                          "nr_throttled", "throttled_usec", "nr_bursts", "burst_usec"}) {
    out += std::string(key) + " " + v + "\n";
  }
  return out;
}

bool writeAll(int fd, std::string_view text, off_t at) {
  while (!text.empty()) {
    const ssize_t n = ::pwrite(fd, text.data(), text.size(), at);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// Whether a change made right after a status query gets a modification time
// the query did not see, however quickly it follows; file systems that stamp
// changes with the clock's coarse tick do not, and a change within one tick
// cannot be told from no change.
bool changesAfterAQueryAreSeen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool seen = true;
  for (int i = 0; i < 200 && seen; ++i) {
    struct stat before, after;
    seen = ::fstat(fd, &before) == 0 && writeAll(fd, "x", 0) && ::fstat(fd, &after) == 0 &&
           (before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
            before.st_mtim.tv_nsec != after.st_mtim.tv_nsec);
  }
  ::close(fd);
  ::unlink(path.c_str());
  return seen;
}

enum class Writer {
  kRewrite,  // truncated and written again in place
  kRename,   // a new file renamed over it
  kAppend,   // truncated to the keys, then grown by appended lines
  kOverflow  // grown by appended lines past the size limit, then truncated
};

// The keys of generation `k` and the lines appended after them, up to `until`.
std::string grown(int k, std::size_t until) {
  std::string text = generation(k, 0);
  std::string lines;
  for (int i = 0; lines.size() < 8192; ++i) {
    lines += "pad_" + std::to_string(i) + " " + std::to_string(k) + "\n";
  }
  while (text.size() < until) text += lines;
  return text;
}

// Generation `k` as `how` leaves it once done; every state it passes through
// is a start of it.
std::string finalText(Writer how, int k) {
  switch (how) {
    case Writer::kRewrite:
    case Writer::kRename:
      // Sizes go up and down from one generation to the next.
      return generation(k, 300 + (k % 5) * 300);
    case Writer::kAppend:
      return grown(k, 32 * 1024);
    case Writer::kOverflow:
      return grown(k, kMaxStatFileSize + 16 * 1024);
  }
  return {};
}

// Writes generations 2, 3, ... of `path` the way `how` says until `stop`;
// `written` is the last generation begun.
void writeGenerations(const std::string& path, Writer how, const std::atomic<bool>& stop,
                      std::atomic<int>& written) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string spare = path + ".new";
  for (int k = 2; !stop; ++k) {
    written = k;
    const std::string text = finalText(how, k);
    switch (how) {
      case Writer::kRewrite:
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_TRUE(writeAll(fd, text, 0));
        break;
      case Writer::kRename: {
        const int next = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(next, 0);
        ASSERT_TRUE(writeAll(next, text, 0));
        ::close(next);
        ASSERT_EQ(::rename(spare.c_str(), path.c_str()), 0);
        break;
      }
      case Writer::kAppend:
      case Writer::kOverflow: {
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        std::size_t at = generation(k, 0).size();
        ASSERT_TRUE(writeAll(fd, std::string_view(text).substr(0, at), 0));
        while (at < text.size() && !stop) {
          const std::size_t piece = std::min<std::size_t>(8192, text.size() - at);
          ASSERT_TRUE(
              writeAll(fd, std::string_view(text).substr(at, piece), static_cast<off_t>(at)));
          at += piece;
        }
        break;
      }
    }
  }
  ::close(fd);
}

// The generation whose first line `text` has; 0 when it has none.
int generationOf(std::string_view text) {
  constexpr std::string_view kFirst = "usage_usec ";
  const std::size_t end = text.find('\n');
  if (text.substr(0, kFirst.size()) != kFirst || end == std::string_view::npos) return 0;
  int k = 0;
  for (char c : text.substr(kFirst.size(), end - kFirst.size())) {
    if (c < '0' || c > '9') return 0;
    k = k * 10 + (c - '0');
  }
  return k;
}

// A file that a writer changes while it is read gives one state of the file,
// and so a whole record of one generation or a warning, never bytes or
// values of two generations: rewritten in place with sizes that grow and
// shrink, replaced by rename, grown by appends, and grown past the size
// limit, where the answer is "file too large" and never the part below the
// limit. A file replaced by rename is read whole every time, as it was when
// opened.
TEST(ReadStatFile, AFileChangedWhileReadGivesOneGenerationOrAWarning) {
  TempDir tmp;
  if (!changesAfterAQueryAreSeen((tmp.path() / "probe").string())) {
    GTEST_SKIP() << "the file system does not show a change made right after a status query";
  }
  struct Case {
    const char* name;
    Writer how;
    int reads;
    bool alwaysWhole;  // every state the writer leaves is a whole generation
  };
  // Enough reads that a reader which does not notice a change has met one.
  const Case cases[] = {
      {"rewritten in place", Writer::kRewrite, 12000, false},
      {"replaced by rename", Writer::kRename, 1000, true},
      {"grown by appends", Writer::kAppend, 1000, false},
      {"grown past the limit", Writer::kOverflow, 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (tmp.path() / "cpu.stat").string();
    std::map<int, std::string> finals;
    finals[1] = finalText(c.how, 1);
    {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(writeAll(fd, finals[1], 0));
      ::close(fd);
    }
    std::atomic<bool> stop = false;
    std::atomic<int> written = 1;
    std::thread writer(writeGenerations, path, c.how, std::cref(stop), std::ref(written));

    // Whether a state of generation k, by its size, parses whole.
    std::map<std::pair<int, std::size_t>, bool> parsed;
    int whole = 0, warned = 0;
    for (int i = 0; i < c.reads; ++i) {
      // A new buffer each time, so that a file of some ten KiB takes several reads.
      std::string buffer;
      std::size_t size = 0;
      const utils::Error readErr = ReadStatFile({AT_FDCWD, path.c_str(), path}, buffer, size);
      if (readErr) {
        ++warned;
        const std::string& m = readErr.Message();
        EXPECT_TRUE(m == "read " + path + ": file changed while read" ||
                    m == "read " + path + ": file too large (over 1 MiB)")
            << m;
        EXPECT_EQ(size, 0u);
        continue;
      }
      ASSERT_LE(size, kMaxStatFileSize);
      const std::string_view text(buffer.data(), size);
      if (text.empty()) {
        ++warned;  // truncated, not yet written again
        continue;
      }
      const int k = generationOf(text);
      ASSERT_GE(k, 1) << "no first line of a generation: " << text.substr(0, 40);
      ASSERT_LE(k, written.load());
      auto [final, added] = finals.try_emplace(k);
      if (added) final->second = finalText(c.how, k);
      ASSERT_EQ(final->second.compare(0, text.size(), text), 0)
          << "generation " << k << " pieced with another";
      auto [it, first] = parsed.try_emplace({k, text.size()});
      if (first) {
        CPUStat stat;
        it->second = !parseCPUStat(text, stat);
        if (it->second) {
          for (double field : values(stat)) ASSERT_EQ(field, k) << "two generations in one record";
        }
      }
      ++(it->second ? whole : warned);  // a start of a generation misses keys
    }
    stop = true;
    writer.join();
    EXPECT_EQ(whole + warned, c.reads);
    if (c.alwaysWhole) {
      EXPECT_EQ(warned, 0);
    }
    if (c.how != Writer::kOverflow) {
      EXPECT_GT(whole, 0) << warned << " warnings";
    }
  }
}

}  // namespace
}  // namespace corvid::lxc

namespace corvid::lxc {
namespace {

// Files the kernel makes at their open, read in one open: both ways over a
// regular file far larger than one read's room, and the guards without the
// kernel's directory.
TEST(StatFileMadeAtOpen, ReadsWholeWithTheGuards) {
  TempDir tmp;
  const utils::UniqueFd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += "line " + std::to_string(i) + "\n";
  testing_util::writeFile(tmp.path() / "big", big);
  testing_util::writeFile(tmp.path() / "huge", std::string(kMaxStatFileSize + 1, 'x'));
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  for (const MadeAtOpen made : {MadeAtOpen::kRecord, MadeAtOpen::kListing}) {
    SCOPED_TRACE(static_cast<int>(made));
    std::string buffer;
    std::size_t size = 0;
    const std::string bigPath = (tmp.path() / "big").string();
    ASSERT_FALSE(ReadStatFile(StatFilePath{dir.get(), "big", bigPath, 0, made}, buffer, size));
    EXPECT_EQ(std::string_view(buffer.data(), size), big);

    const std::string fifoPath = (tmp.path() / "fifo").string();
    utils::Error err =
        ReadStatFile(StatFilePath{dir.get(), "fifo", fifoPath, 0, made}, buffer, size);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "read " + fifoPath + ": not a regular file");
    EXPECT_EQ(size, 0u);

    const std::string hugePath = (tmp.path() / "huge").string();
    for (const bool kernelDir : {false, true}) {
      err =
          ReadStatFile(StatFilePath{dir.get(), "huge", hugePath, 0, made, kernelDir}, buffer, size);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "read " + hugePath + ": file too large (over 1 MiB)");
      EXPECT_EQ(size, 0u);
    }
    const std::string missing = (tmp.path() / "missing").string();
    err = ReadStatFile(StatFilePath{dir.get(), "missing", missing, 0, made}, buffer, size);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound));
  }
}

TEST(StatFileMadeAtOpen, TheKernelsOwnFiles) {
  const utils::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TempDir tmp;
  const utils::UniqueFd other(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(IsKernelDirectory(proc.get()));
  EXPECT_FALSE(IsKernelDirectory(other.get()));
  EXPECT_FALSE(IsKernelDirectory(-1));

  std::string buffer;
  std::size_t size = 0;
  const std::string status = "/proc/self/status";
  ASSERT_FALSE(ReadStatFile(
      StatFilePath{proc.get(), "self/status", status, 0, MadeAtOpen::kRecord, true}, buffer, size));
  const std::string_view text(buffer.data(), size);
  EXPECT_EQ(text.substr(0, 5), "Name:");
  EXPECT_NE(text.find("\nNSpid:"), std::string_view::npos);
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace corvid::lxc
