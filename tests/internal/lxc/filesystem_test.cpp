/*
 * Checks the conversion of a statvfs answer into FileSystemUsage, the test for two usages being of
 * one file system, and the query of a process's root. The first two work on made-up numbers. The
 * others ask the kernel about this very process and compare with a direct statvfs of "/", once on
 * the calling thread and once through PendingCalls.
 */
#include "internal/lxc/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/lxc/pending_calls.h"
#include "pkg/utils/file.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

TEST(FileSystemTest, UsageIsBlocksTimesTheFragmentSize) {
  struct statvfs st {};
  st.f_bsize = 1 << 20;  // not the unit of the counts
  st.f_frsize = 4096;
  st.f_blocks = 1000;
  st.f_bavail = 300;
  st.f_bfree = 350;
  st.f_fsid = 77;
  const FileSystemUsage u = UsageOf(st);
  // With 4096-byte fragments, 1000 blocks make 4096000 bytes, 300 available ones 1228800 and 350
  // free ones 1433600.
  EXPECT_EQ(u.SizeBytes, 4096000.0);
  EXPECT_EQ(u.AvailBytes, 1228800.0);
  EXPECT_EQ(u.FreeBytes, 1433600.0);
  EXPECT_EQ(u.fsid, 77u);
  EXPECT_EQ(u.blocks, 1000u);
}

TEST(FileSystemTest, SameFileSystemTakesTheIdAndTheSize) {
  const auto usage = [](std::uint64_t fsid, std::uint64_t blocks, double avail) {
    FileSystemUsage u;
    u.fsid = fsid;
    u.blocks = blocks;
    u.AvailBytes = avail;
    return u;
  };
  struct Case {
    const char* what;
    FileSystemUsage root, lxcpath;
    bool same;
  };
  const Case cases[] = {
      {"the dir backend: the lxcpath's own", usage(7, 1000, 5), usage(7, 1000, 9), true},
      {"another file system of the same size", usage(8, 1000, 5), usage(7, 1000, 5), false},
      {"the same id, another size (an id some file systems give all)", usage(0, 1000, 5),
       usage(0, 2000, 5), false},
      {"both differ", usage(1, 1, 1), usage(2, 2, 1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameFileSystem(c.root, c.lxcpath), c.same) << c.what;
  }
}

// The kernel's answer for this process's root equals statvfs("/"), and a
// directory of it is the same file system.
TEST(FileSystemTest, StatsAProcesssRoot) {
  FileSystemUsage root;
  ASSERT_FALSE(StatRoot("/proc/self", root));
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  // Compares the size and not the free space, which other processes can change between the two
  // calls.
  EXPECT_EQ(root.SizeBytes, UsageOf(st).SizeBytes);
  EXPECT_GT(root.SizeBytes, 0);
  const utils::UniqueFd slash(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  FileSystemUsage top;
  ASSERT_FALSE(StatFileSystem(slash.get(), "/", top));
  EXPECT_TRUE(SameFileSystem(root, top));

  // An empty directory stands in for a process that is gone: it has no root entry, so the query
  // fails with kNotFound.
  testing_util::TempDir tmp;
  const utils::Error err = StatRoot(tmp.path().string(), root);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound));
  EXPECT_EQ(err.Message(), "statvfs " + tmp.path().string() + "/root/: no such file or directory");
}

// The root's statvfs made on a worker, as a scrape makes it.
TEST(FileSystemTest, StatsARootOnAWorker) {
  using Calls = PendingCalls<RootStat>;
  Calls calls;
  const std::string self = "/proc/" + std::to_string(::getpid());
  std::vector<Calls::Call> batch;
  // The lambda holds its own copy of the path, since it runs on another thread.
  batch.push_back({self, [self] { return StatRootCall(self); }});
  std::vector<Calls::Answer> got = calls.Run(std::move(batch), utils::kNoDeadline, 1);
  ASSERT_EQ(got.size(), 1u);
  // Failure has two layers: whether the call came back at all, and then the error it came back
  // with. The result is looked at after the first is settled.
  ASSERT_EQ(got[0].outcome, Calls::Outcome::kReturned);
  ASSERT_FALSE(got[0].result.err) << got[0].result.err.Message();
  struct statvfs st;
  ASSERT_EQ(::statvfs("/", &st), 0);
  EXPECT_TRUE(SameFileSystem(got[0].result.usage, UsageOf(st)));
}

}  // namespace
}  // namespace corvid::lxc
