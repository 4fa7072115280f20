#include "internal/lxc/lxc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/lxc/statfile.h"
#include "tests/internal/lxc/fake_monitor.h"
#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

namespace fs = std::filesystem;
using testing_util::allZero;
using testing_util::garbage;
using testing_util::kFixtures;
using testing_util::TempDir;
using testing_util::values;
using testing_util::writeFile;

constexpr const char* kNoListing = "/nonexistent/lxc-ls";

TEST(Lxc, ReadsEveryStatisticOfAContainer) {
  Lxc reader(kFixtures, kNoListing);
  CPUStat cpu = garbage<CPUStat>();
  MemoryStat mem = garbage<MemoryStat>();
  IoStat io = garbage<IoStat>();
  CgroupStat cg = garbage<CgroupStat>();
  ASSERT_FALSE(reader.GetCPUStat("linux-6.8", cpu));
  ASSERT_FALSE(reader.GetMemoryStat("linux-6.8", mem));
  ASSERT_FALSE(reader.GetIoStat("linux-6.8", io));
  ASSERT_FALSE(reader.GetCgroupStat("linux-6.8", cg));
  EXPECT_EQ(cpu.Usage, 912345678);
  EXPECT_EQ(cpu.BurstUsec, 1500);
  EXPECT_EQ(mem.Anon, 1162412032);
  EXPECT_EQ(mem.ThpCollapseAlloc, 51);
  EXPECT_EQ(io.Rbytes, 1549312);
  EXPECT_EQ(cg.NrDescendants, 3);
}

TEST(Lxc, OneReaderOverManyContainersGivesWhatFreshReadersGive) {
  // The reader reuses one buffer; a short file after a long one must not
  // carry bytes of the long one.
  Lxc shared(kFixtures, kNoListing);
  for (std::string name : {"linux-6.18", "linux-5.10", "linux-6.8", "linux-6.1"}) {
    Lxc fresh(kFixtures, kNoListing);
    MemoryStat a, b;
    CPUStat c, d;
    ASSERT_FALSE(shared.GetMemoryStat(name, a));
    ASSERT_FALSE(shared.GetCPUStat(name, c));
    ASSERT_FALSE(fresh.GetMemoryStat(name, b));
    ASSERT_FALSE(fresh.GetCPUStat(name, d));
    EXPECT_EQ(values(a), values(b)) << name;
    EXPECT_EQ(values(c), values(d)) << name;
  }
}

TEST(Lxc, OneReaderListsOnceAndOpensEachListedDirectoryOnce) {
  // The fake listing counts its runs; c1's directory is moved away after its
  // first read and another put in its place: the reader keeps reading the
  // directory it opened, as one view of the host.
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const auto cpuStat = [](int usage) {
    return "usage_usec " + std::to_string(usage) + "\nuser_usec 1\nsystem_usec 1\n";
  };
  writeFile(root / "c1" / "cpu.stat", cpuStat(1));
  writeFile(root / "lxc.payload.c2" / "cpu.stat", cpuStat(2));
  const fs::path runs = tmp.path() / "runs";
  const fs::path listing = tmp.path() / "lxc-ls";
  writeFile(listing, "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\necho c2 c1 ghost\n");
  fs::permissions(listing, fs::perms::owner_all);

  Lxc reader(root.string(), listing.string());
  ASSERT_FALSE(reader.ListOnce(utils::kNoDeadline));
  ASSERT_FALSE(reader.ListOnce(utils::kNoDeadline));
  EXPECT_EQ(testing_util::readFile(runs.string()), "--running\n");
  const CheckedNames& names = reader.GetCheckedNames();
  ASSERT_EQ(names.safe.size(), 3u);
  CPUStat cpu;
  ASSERT_FALSE(reader.GetStat(names.safe[0], cpu));  // c1
  EXPECT_EQ(cpu.Usage, 1);
  fs::rename(root / "c1", tmp.path() / "moved");
  writeFile(root / "c1" / "cpu.stat", cpuStat(9));
  ASSERT_FALSE(reader.GetStat(names.safe[0], cpu));
  EXPECT_EQ(cpu.Usage, 1);
  ASSERT_FALSE(reader.GetStat(names.safe[1], cpu));  // c2, in its payload directory
  EXPECT_EQ(cpu.Usage, 2);
  EXPECT_EQ(reader.GetStat(names.safe[2], cpu).Message(), "container not found");  // ghost
  // ghost, at no fixed place, made the reader ask for the init pids once.
  EXPECT_EQ(reader.GetStat(names.safe[2], cpu).Message(), "container not found");
  EXPECT_EQ(testing_util::readFile(runs.string()), "--running\n-f -F NAME,PID --running\n");

  // A name the listing did not give is looked up at each read.
  EXPECT_EQ(reader.GetCPUStat("c3", cpu).Message(), "container not found");
  writeFile(root / "c3" / "cpu.stat", cpuStat(3));
  ASSERT_FALSE(reader.GetCPUStat("c3", cpu));
  EXPECT_EQ(cpu.Usage, 3);

  // A fresh reader lists again.
  Lxc next(root.string(), listing.string());
  ASSERT_FALSE(next.ListOnce(utils::kNoDeadline));
  EXPECT_EQ(testing_util::readFile(runs.string()),
            "--running\n-f -F NAME,PID --running\n--running\n");
}

// The descriptors this process has open.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(Lxc, DescriptorsHeldDoNotGrowWithTheContainers) {
  // Many more containers than directories a reader keeps open, in the three
  // fixed places: each is read, by its kept directory or by its path, and
  // the descriptors held stay within the bound.
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  constexpr int kContainers = 6 * Lxc::kHeldDirectories;
  const char* prefixes[] = {"", "lxc.payload.", "lxc/"};
  std::string listing = "#!/bin/sh\necho";
  for (int i = 0; i < kContainers; ++i) {
    const std::string name = "c" + std::to_string(i);
    writeFile(root / (prefixes[i % 3] + name) / "cpu.stat",
              "usage_usec " + std::to_string(i) + "\nuser_usec 1\nsystem_usec 1\n");
    listing += " " + name;
  }
  const fs::path program = tmp.path() / "lxc-ls";
  writeFile(program, listing + "\n");
  fs::permissions(program, fs::perms::owner_all);

  for (const bool openFirst : {false, true}) {
    Lxc reader(root.string(), program.string());
    ASSERT_FALSE(reader.ListOnce(utils::kNoDeadline));
    // After the listing, which opens the process's stop descriptor once.
    const std::size_t before = openDescriptors();
    if (openFirst) reader.OpenDirectories();
    const CheckedNames& names = reader.GetCheckedNames();
    ASSERT_EQ(names.safe.size(), static_cast<std::size_t>(kContainers));
    // Twice over, as the families of a gathering read them.
    for (int pass = 0; pass < 2; ++pass) {
      for (ContainerName name : names.safe) {
        CPUStat cpu;
        const utils::Error err = reader.GetStat(name, cpu);
        ASSERT_FALSE(err) << name.view() << ": " << err.Message();
        EXPECT_EQ("c" + std::to_string(static_cast<int>(cpu.Usage)), name.view());
      }
      // The kept directories and the root.
      EXPECT_LE(openDescriptors(), before + Lxc::kHeldDirectories + 1) << openFirst;
    }
  }
}

TEST(Lxc, ReadsInAnyOrderGiveEachContainerItsOwnFiles) {
  // Collectors read the listed containers in order, several files each; a
  // read out of that order, of a name not listed, or after one that was not
  // found must still reach the named container's directory.
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  for (const char* name : {"a", "b", "c", "d"}) {
    writeFile(root / name / "memory.max", std::string(name) + "-max\n");
    writeFile(root / name / "pids.max", std::string(name) + "-pids\n");
  }
  const fs::path listing = tmp.path() / "lxc-ls";
  writeFile(listing, "#!/bin/sh\necho d b ghost a\n");
  fs::permissions(listing, fs::perms::owner_all);
  Lxc reader(root.string(), listing.string());
  ASSERT_FALSE(reader.ListOnce(utils::kNoDeadline));
  const CheckedNames& names = reader.GetCheckedNames();
  ASSERT_EQ(names.safe.size(), 4u);  // a b d ghost
  const auto listed = [&](std::string_view n) {
    for (ContainerName name : names.safe) {
      if (name.view() == n) return name;
    }
    ADD_FAILURE() << n << " not listed";
    return names.safe.front();
  };
  // A name that is not listed: its own text, not the listing's.
  const std::string unlisted = "c";
  struct Read {
    ContainerName name;
    const char* file;
    const char* want;  // nullptr: the container is not found
  };
  const Read reads[] = {
      {listed("a"), "memory.max", "a-max\n"},
      {listed("a"), "pids.max", "a-pids\n"},
      {listed("b"), "memory.max", "b-max\n"},
      {listed("b"), "pids.max", "b-pids\n"},
      {listed("d"), "pids.max", "d-pids\n"},
      {listed("ghost"), "pids.max", nullptr},
      {listed("b"), "memory.max", "b-max\n"},
      {*ContainerName::Check(unlisted), "pids.max", "c-pids\n"},
      {listed("a"), "pids.max", "a-pids\n"},
      {listed("d"), "memory.max", "d-max\n"},
      {*ContainerName::Check("d"), "pids.max", "d-pids\n"},
  };
  for (const Read& r : reads) {
    std::string_view content;
    const utils::Error err = reader.ReadFile(r.name, r.file, content);
    if (r.want == nullptr) {
      EXPECT_EQ(err.Message(), "container not found") << r.name.view();
      continue;
    }
    ASSERT_FALSE(err) << r.name.view() << " " << r.file << ": " << err.Message();
    EXPECT_EQ(content, r.want) << r.name.view() << " " << r.file;
  }
}

TEST(Lxc, ReadFileTellsAMissingFileFromABrokenOne) {
  TempDir tmp;
  writeFile(tmp.path() / "c1" / "memory.max", "max\n");
  ASSERT_EQ(::mkfifo((tmp.path() / "c1" / "memory.high").c_str(), 0644), 0);
  Lxc reader(tmp.path().string(), kNoListing);
  const auto c1 = *ContainerName::Check("c1");
  std::string_view content;
  ASSERT_FALSE(reader.ReadFile(c1, "memory.max", content));
  EXPECT_EQ(content, "max\n");
  const utils::Error missing = reader.ReadFile(c1, "memory.peak", content);
  EXPECT_TRUE(missing.Is(utils::ErrorCode::kNotFound));
  EXPECT_EQ(missing.Message(),
            "stat " + tmp.path().string() + "/c1/memory.peak: no such file or directory");
  const utils::Error fifo = reader.ReadFile(c1, "memory.high", content);
  EXPECT_FALSE(fifo.Is(utils::ErrorCode::kNotFound));
  EXPECT_EQ(fifo.Message(), "read " + tmp.path().string() + "/c1/memory.high: not a regular file");
  EXPECT_TRUE(reader.ReadFile(*ContainerName::Check("c2"), "memory.max", content)
                  .Is(utils::ErrorCode::kNotFound));
}

TEST(Lxc, MissingStatisticsFileGivesTheStatErrorWithTheFullPath) {
  // This host's root cgroup has cpu.stat and cgroup.stat but no io.stat.
  Lxc reader(kFixtures, kNoListing);
  IoStat io = garbage<IoStat>();
  MemoryStat mem = garbage<MemoryStat>();
  EXPECT_EQ(reader.GetIoStat("linux-6.18-host", io).Message(),
            "stat " + kFixtures + "/linux-6.18-host/io.stat: no such file or directory");
  EXPECT_EQ(reader.GetMemoryStat("linux-6.18-host", mem).Message(),
            "stat " + kFixtures + "/linux-6.18-host/memory.stat: no such file or directory");
  EXPECT_TRUE(allZero(io));
  EXPECT_TRUE(allZero(mem));
  CPUStat cpu;
  CgroupStat cg;
  EXPECT_FALSE(reader.GetCPUStat("linux-6.18-host", cpu));
  EXPECT_FALSE(reader.GetCgroupStat("linux-6.18-host", cg));
}

TEST(Lxc, RootThatCannotBeOpenedGivesTheSystemsErrorsWithFullPaths) {
  // A reader walks from its opened root; where the root does not open (a
  // file in its place here), each query goes by the full path instead.
  TempDir tmp;
  writeFile(tmp.path() / "root", "not a directory");
  const std::string root = (tmp.path() / "root").string();
  Lxc reader(root, kNoListing);
  CPUStat cpu = garbage<CPUStat>();
  EXPECT_EQ(reader.GetCPUStat("c1", cpu).Message(), "container not found");
  EXPECT_TRUE(allZero(cpu));
  std::string path;
  EXPECT_EQ(LxcTestPeer::cpuPath(reader, "c1", path).Message(),
            "stat " + root + "/c1/cpu.stat: not a directory");
}

TEST(Lxc, MissingContainerDirectoryIsNotFound) {
  TempDir root;
  Lxc reader(root.path().string(), kNoListing);
  CPUStat cpu = garbage<CPUStat>();
  MemoryStat mem = garbage<MemoryStat>();
  IoStat io = garbage<IoStat>();
  CgroupStat cg = garbage<CgroupStat>();
  EXPECT_EQ(reader.GetCPUStat("c1", cpu).Message(), "container not found");
  EXPECT_EQ(reader.GetMemoryStat("c1", mem).Message(), "container not found");
  EXPECT_EQ(reader.GetIoStat("c1", io).Message(), "container not found");
  EXPECT_EQ(reader.GetCgroupStat("c1", cg).Message(), "container not found");
  EXPECT_TRUE(allZero(cpu) && allZero(mem) && allZero(io) && allZero(cg));
  EXPECT_TRUE(reader.GetCPUStat("c1", cpu).Is(utils::ErrorCode::kNotFound));
}

TEST(Lxc, ContainerDirectoryIsQueriedByPlainConcatenationFollowingLinks) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  writeFile(tmp.path() / "elsewhere" / "cpu.stat", "usage_usec 1\nuser_usec 2\nsystem_usec 3\n");
  fs::create_directories(root);
  fs::create_directory_symlink(tmp.path() / "elsewhere", root / "c1");
  Lxc reader(root.string(), kNoListing);
  CPUStat cpu;
  ASSERT_FALSE(reader.GetCPUStat("c1", cpu));
  EXPECT_EQ(cpu.System, 3);

  // A dangling link is no container.
  fs::create_directory_symlink(tmp.path() / "gone", root / "c2");
  EXPECT_EQ(reader.GetCPUStat("c2", cpu).Message(), "container not found");
}

TEST(Lxc, FindsTheContainerDirectoryInEachLxcLayout) {
  // cpu.stat's usage_usec tells which directory was read.
  const auto cpuStat = [](int usage) {
    return "usage_usec " + std::to_string(usage) + "\nuser_usec 0\nsystem_usec 0\n";
  };
  TempDir tmp;
  const fs::path root = tmp.path();
  writeFile(root / "plain" / "cpu.stat", cpuStat(1));
  writeFile(root / "lxc.payload.payload" / "cpu.stat", cpuStat(2));
  writeFile(root / "lxc" / "grouped" / "cpu.stat", cpuStat(3));
  // Present in all three places: the directory named after the container wins.
  writeFile(root / "everywhere" / "cpu.stat", cpuStat(4));
  writeFile(root / "lxc.payload.everywhere" / "cpu.stat", cpuStat(5));
  writeFile(root / "lxc" / "everywhere" / "cpu.stat", cpuStat(6));
  // Payload and grouped: the payload directory comes first.
  writeFile(root / "lxc.payload.both" / "cpu.stat", cpuStat(7));
  writeFile(root / "lxc" / "both" / "cpu.stat", cpuStat(8));
  // A plain file named after the container is not its directory.
  writeFile(root / "shadowed", "not a directory");
  writeFile(root / "lxc.payload.shadowed" / "cpu.stat", cpuStat(9));

  struct Case {
    std::string name;
    double usage;
  } cases[] = {{"plain", 1},      {"payload", 2}, {"grouped", 3},
               {"everywhere", 4}, {"both", 7},    {"shadowed", 9}};
  Lxc reader(root.string(), kNoListing);
  for (const Case& c : cases) {
    CPUStat cpu = garbage<CPUStat>();
    ASSERT_FALSE(reader.GetCPUStat(c.name, cpu)) << c.name;
    EXPECT_EQ(cpu.Usage, c.usage) << c.name;
  }

  // The monitor's cgroup is no container, and no place holds "missing".
  for (std::string name : {"monitor", "missing"}) {
    writeFile(root / "lxc.monitor.monitor" / "cpu.stat", cpuStat(10));
    CPUStat cpu = garbage<CPUStat>();
    EXPECT_EQ(reader.GetCPUStat(name, cpu).Message(), "container not found") << name;
    EXPECT_TRUE(allZero(cpu)) << name;
  }
}

TEST(Lxc, MissingFileInAFoundDirectoryNamesThatDirectory) {
  TempDir tmp;
  writeFile(tmp.path() / "lxc.payload.c1" / "cpu.stat",
            "usage_usec 1\nuser_usec 0\nsystem_usec 0\n");
  Lxc reader(tmp.path().string(), kNoListing);
  IoStat io = garbage<IoStat>();
  EXPECT_EQ(reader.GetIoStat("c1", io).Message(),
            "stat " + tmp.path().string() + "/lxc.payload.c1/io.stat: no such file or directory");
  EXPECT_TRUE(allZero(io));
}

TEST(Lxc, UnsafeNamesAreNotFoundWithoutTouchingTheFileSystem) {
  // Valid statistics files wait at every place an unsafe name could reach.
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const std::string cpu = "usage_usec 1\nuser_usec 2\nsystem_usec 3\n";
  writeFile(root / "cpu.stat", cpu);
  writeFile(tmp.path() / "cpu.stat", cpu);
  writeFile(tmp.path() / "outside" / "cpu.stat", cpu);
  writeFile(root / "c1" / "cpu.stat", cpu);
  Lxc reader(root.string(), kNoListing);
  for (std::string name :
       {std::string(""), std::string("."), std::string(".."), std::string("../outside"),
        std::string("c1/.."), std::string("c1/"), std::string("/c1"), std::string("c1\0x", 4),
        std::string("c\xff"), std::string("c1\xc0\xaf")}) {
    CPUStat s = garbage<CPUStat>();
    EXPECT_EQ(reader.GetCPUStat(name, s).Message(), "container not found") << name;
    EXPECT_TRUE(allZero(s)) << name;
    EXPECT_FALSE(LxcTestPeer::exists(reader, name)) << name;
    std::string path = "unchanged";
    EXPECT_EQ(LxcTestPeer::cpuPath(reader, name, path).Message(), "container not found") << name;
  }
  CPUStat s;
  EXPECT_FALSE(reader.GetCPUStat("c1", s));
}

TEST(Lxc, FilePathIsCleaned) {
  TempDir tmp;
  writeFile(tmp.path() / "root" / "c1" / "cpu.stat", "usage_usec 1\nuser_usec 2\nsystem_usec 3");
  const std::string messy = tmp.path().string() + "//x/../root/./";
  Lxc reader(messy, kNoListing);
  std::string path;
  ASSERT_FALSE(LxcTestPeer::cpuPath(reader, "c1", path));
  EXPECT_EQ(path, tmp.path().string() + "/root/c1/cpu.stat");
}

TEST(Lxc, ReadAndParseFailuresPassThrough) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "dir" / "cpu.stat");  // a directory where the file should be
  writeFile(root / "bad" / "cpu.stat", "usage_usec 1\nuser_usec 2 3\nsystem_usec 3");
  writeFile(root / "bad" / "io.stat", "8:0 rbytes=1=2");
  Lxc reader(root.string(), kNoListing);
  CPUStat cpu = garbage<CPUStat>();
  EXPECT_EQ(reader.GetCPUStat("dir", cpu).Message(),
            "read " + root.string() + "/dir/cpu.stat: is a directory");
  EXPECT_TRUE(allZero(cpu));
  cpu = garbage<CPUStat>();
  EXPECT_EQ(reader.GetCPUStat("bad", cpu).Message(), "invalid cpu.stat line format");
  EXPECT_TRUE(allZero(cpu));
  IoStat io = garbage<IoStat>();
  EXPECT_EQ(reader.GetIoStat("bad", io).Message(), "invalid io.stat field");
  EXPECT_TRUE(allZero(io));
}

TEST(Lxc, ReadsWholeFilesLargerThanOneBuffer) {
  TempDir tmp;
  // 45000 unknown keys, then the three needed ones: about 0.9 MB, just
  // within the limit.
  std::string text;
  for (int i = 0; i < 45000; ++i) text += "padding_key_" + std::to_string(i) + " 1\n";
  text += "usage_usec 7\nuser_usec 8\nsystem_usec 9\n";
  writeFile(tmp.path() / "big" / "cpu.stat", text);
  Lxc reader(tmp.path().string(), kNoListing);
  CPUStat cpu;
  ASSERT_FALSE(reader.GetCPUStat("big", cpu));
  EXPECT_EQ(cpu.System, 9);
  std::string_view content;
  writeFile(tmp.path() / "big" / "io.stat", text);
  ASSERT_FALSE(LxcTestPeer::readIo(reader, "big", content));
  EXPECT_EQ(content, text);
}

// Dates the file's last change an hour back, as a file left alone is.
bool lastChangedAnHourAgo(const fs::path& file) {
  const struct timespec hourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  return ::utimensat(AT_FDCWD, file.c_str(), hourAgo, 0) == 0;
}

TEST(Lxc, FilesThatCannotBeTheKernelsAreRefusedWithoutBlocking) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "memory.stat").c_str(), 0644), 0);
  fs::create_directories(root / "device");
  fs::create_symlink("/dev/zero", root / "device" / "memory.stat");
  writeFile(root / "over" / "memory.stat", std::string(kMaxStatFileSize + 1, '\n'));
  std::string limit;
  while (limit.size() < kMaxStatFileSize) limit += "k 1\n";  // unknown keys
  ASSERT_EQ(limit.size(), kMaxStatFileSize);
  writeFile(root / "limit" / "memory.stat", limit);
  fs::create_directories(root / "dir" / "memory.stat");
  Lxc reader(root.string(), kNoListing);
  struct Case {
    const char* name;
    std::string err;
  } cases[] = {
      {"fifo", "read " + root.string() + "/fifo/memory.stat: not a regular file"},
      {"device", "read " + root.string() + "/device/memory.stat: not a regular file"},
      {"dir", "read " + root.string() + "/dir/memory.stat: is a directory"},
      {"over", "read " + root.string() + "/over/memory.stat: file too large (over 1 MiB)"},
      {"limit", ""},  // exactly 1 MiB: read, and every missing key is 0
  };
  // Files changed a moment ago are read with a status query before and after
  // the read; files left alone for a while in one read and one query after.
  // Both ways give the same answers.
  for (const bool aged : {false, true}) {
    if (aged) {
      for (const char* c : {"over", "limit"})
        ASSERT_TRUE(lastChangedAnHourAgo(root / c / "memory.stat"));
    }
    for (const Case& c : cases) {
      MemoryStat mem = garbage<MemoryStat>();
      EXPECT_EQ(reader.GetMemoryStat(c.name, mem).Message(), c.err) << c.name << " aged " << aged;
      EXPECT_TRUE(allZero(mem)) << c.name << " aged " << aged;
    }
  }
}

TEST(Lxc, AFileLongerThanOneReadIsReadWholeFreshOrAged) {
  // The key that tells a whole read from a cut one comes last.
  TempDir tmp;
  std::string text;
  while (text.size() < 3 * 8192) text += "k 1\n";
  text += "anon 4096\n";
  writeFile(tmp.path() / "c1" / "memory.stat", text);
  Lxc reader(tmp.path().string(), kNoListing);
  for (const bool aged : {false, true}) {
    if (aged) {
      ASSERT_TRUE(lastChangedAnHourAgo(tmp.path() / "c1" / "memory.stat"));
    }
    MemoryStat mem = garbage<MemoryStat>();
    ASSERT_FALSE(reader.GetMemoryStat("c1", mem)) << "aged " << aged;
    EXPECT_EQ(mem.Anon, 4096u) << "aged " << aged;
  }
}

TEST(Lxc, ReadFileTellsAFileTheKernelDoesNotProvideFromABrokenOne) {
  TempDir tmp;
  const fs::path root = tmp.path();
  writeFile(root / "lxc.payload.c1" / "memory.max", "max\n");
  writeFile(root / "lxc.payload.c1" / "pids.current", "7\n");
  fs::create_directories(root / "lxc.payload.c1" / "memory.peak");  // a directory in its place
  ASSERT_EQ(::mkfifo((root / "lxc.payload.c1" / "io.pressure").c_str(), 0644), 0);
  writeFile(root / "lxc.payload.c1" / "cpu.pressure", std::string(kMaxStatFileSize + 1, 'x'));
  const std::string dir = root.string() + "/lxc.payload.c1/";
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    std::string err;
    utils::ErrorCode code;
  } cases[] = {
      {"c1", "memory.max", "max\n", "", {}},
      {"c1", "pids.current", "7\n", "", {}},
      {"c1", "memory.swap.max", "", "stat " + dir + "memory.swap.max: no such file or directory",
       utils::ErrorCode::kNotFound},
      {"c1", "memory.peak", "", "read " + dir + "memory.peak: is a directory",
       utils::ErrorCode::kFailed},
      {"c1", "io.pressure", "", "read " + dir + "io.pressure: not a regular file",
       utils::ErrorCode::kFailed},
      {"c1", "cpu.pressure", "", "read " + dir + "cpu.pressure: file too large (over 1 MiB)",
       utils::ErrorCode::kFailed},
      {"gone", "memory.max", "", "container not found", utils::ErrorCode::kContainerGone},
  };
  Lxc reader(root.string(), kNoListing);
  for (const Case& c : cases) {
    const auto name = ContainerName::Check(c.name);
    ASSERT_TRUE(name);
    std::string_view content = "stale";
    const utils::Error err = reader.ReadFile(*name, c.file, content);
    EXPECT_EQ(err.Message(), c.err) << c.file;
    EXPECT_EQ(content, c.content) << c.file;
    if (err) {
      EXPECT_EQ(err.Code(), c.code) << c.file;
    }
  }
}

TEST(Lxc, MissingStatisticsFilesAreNotFoundAndOtherFailuresAreNot) {
  // The four statistics operations give the same codes as ReadFile.
  TempDir tmp;
  fs::create_directories(tmp.path() / "c1" / "cpu.stat");
  Lxc reader(tmp.path().string(), kNoListing);
  IoStat io;
  CPUStat cpu;
  EXPECT_TRUE(reader.GetIoStat("c1", io).Is(utils::ErrorCode::kNotFound));
  EXPECT_TRUE(reader.GetCPUStat("c1", cpu).Is(utils::ErrorCode::kFailed));
}

// The read of a file named by its full path.
utils::Error readByPath(const std::string& path, std::string& buffer, std::size_t& size) {
  return ReadStatFile({AT_FDCWD, path.c_str(), path}, buffer, size);
}

TEST(ReadStatFile, SizeLimitHoldsForFilesThatReportNoSize) {
  // /proc files report a size of 0, as cgroup files do: a small one is read
  // whole, one over the limit is cut off while reading.
  std::string buffer;
  std::size_t size = 0;
  ASSERT_FALSE(readByPath("/proc/self/stat", buffer, size));
  EXPECT_GT(size, 0u);
  // A large one of this process's own making, whatever the kernel's files
  // weigh: /proc/self/maps has a line (about 50 bytes) per mapping, and
  // every other page of one region made read-only splits it into 40,000.
  constexpr std::size_t kPages = 40000;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* region =
      ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  for (std::size_t i = 0; i < kPages; i += 2) {
    ASSERT_EQ(::mprotect(static_cast<char*>(region) + i * page, page, PROT_READ), 0) << i;
  }
  struct stat st;
  ASSERT_EQ(::stat("/proc/self/maps", &st), 0);
  ASSERT_EQ(st.st_size, 0);
  const utils::Error err = readByPath("/proc/self/maps", buffer, size);
  ::munmap(region, kPages * page);
  EXPECT_EQ(err.Message(), "read /proc/self/maps: file too large (over 1 MiB)");
  EXPECT_EQ(size, 0u);
  EXPECT_LE(buffer.size(), 2 * kMaxStatFileSize + 8192) << "the buffer stays bounded";
}

// A host whose containers sit where LXC really puts them, with a fake lxc-ls
// that answers the listing and the init ask, and a fake /proc. Each
// directory's cpu.stat usage_usec tells which one was read.
class Placed : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    proc_ = tmp_.path() / "proc";
    fs::create_directories(root_);
  }
  void cgroup(const std::string& dir, int usage) {
    writeFile(root_ / dir / "cpu.stat",
              "usage_usec " + std::to_string(usage) + "\nuser_usec 0\nsystem_usec 0\n");
  }
  void init(int pid, const std::string& cgroupLine) {
    writeFile(proc_ / std::to_string(pid) / "cgroup", "1:cpu:/\n0::" + cgroupLine + "\n");
  }
  // lxc-ls: its runs' arguments are appended to runs, one line each; the
  // listing of `path` ("" for the default) prints `names`; -f prints `pids`.
  void listing(const std::string& script) {
    writeFile(lxcLs_, "#!/bin/sh\necho \"$*\" >> '" + runs().string() + "'\n" + script);
    fs::permissions(lxcLs_, fs::perms::owner_all);
  }
  fs::path runs() const { return tmp_.path() / "runs"; }
  Lxc reader() {
    Lxc r(root_.string(), lxcLs_.string());
    r.SetProcRoot(proc_.string());
    return r;
  }
  // usage_usec of `name` as read, or the error's text.
  static std::string usage(Lxc& r, std::string_view name) {
    CPUStat cpu;
    if (auto err = r.GetStat(*ContainerName::Check(name), cpu)) return err.Message();
    return std::to_string(static_cast<long>(cpu.Usage));
  }

  TempDir tmp_;
  fs::path root_, proc_;
  fs::path lxcLs_ = tmp_.path() / "lxc-ls";
};

TEST_F(Placed, AsksLxcForTheInitWhereNoFixedPlaceIsSure) {
  cgroup("lxc.payload.stale", 0);  // left over from an earlier run
  cgroup("lxc.payload.stale-1", 11);
  init(101, "/lxc.payload.stale-1");
  // Left over twice, then the first retry's directory removed: -2 alone.
  cgroup("lxc.payload.twice", 0);
  cgroup("lxc.payload.twice-2", 16);
  init(103, "/lxc.payload.twice-2");
  cgroup("corvid-test/lxc.payload.grouped", 12);
  init(102, "/corvid-test/lxc.payload.grouped");
  cgroup("lxc/200", 13);
  cgroup("lxc/200/ns", 98);
  cgroup("corvid-test/lxc.payload.systemd", 14);
  cgroup("corvid-test/lxc.payload.systemd/init.scope", 97);
  init(104, "/corvid-test/lxc.payload.systemd/init.scope");
  cgroup("machines/box", 15);
  cgroup("machines/box/ns", 96);
  init(105, "/machines/box/ns/init.scope");
  init(106, "/../../etc");
  cgroup("lxc.monitor.monitor", 95);
  init(107, "/lxc.monitor.monitor");
  init(108, "/corvid-test/lxc.payload.gone");
  listing(
      "case \"$*\" in\n"
      "*-f*) printf 'NAME PID\\nstale 101\\ngrouped 102\\ntwice 103\\nsystemd 104\\nbox 105\\n"
      "escape 106\\nmonitor 107\\ngone 108\\nstopped -\\nexited 109\\n' ;;\n"
      "*) echo stale grouped twice 200 systemd box nowhere escape monitor gone stopped exited ;;\n"
      "esac\n");
  Lxc r = reader();
  ASSERT_FALSE(r.ListOnce(utils::kNoDeadline));
  struct Case {
    std::string name, usage, dir;
  } cases[] = {
      {"stale", "11", "lxc.payload.stale-1"},
      {"grouped", "12", "corvid-test/lxc.payload.grouped"},
      {"twice", "16", "lxc.payload.twice-2"},
      {"200", "13", ""},  // Proxmox's lxc/<vmid>, a fixed place: not the inner ns
      {"systemd", "14", "corvid-test/lxc.payload.systemd"},
      {"box", "15", "machines/box"},
      {"nowhere", "container not found", ""},
      {"escape", "container not found", ""},
      {"monitor", "container not found", ""},
      {"gone", "container not found", ""},
      {"stopped", "container not found", ""},
      {"exited", "container not found", ""},  // its init gone before /proc was read
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage(r, c.name), c.usage) << c.name;
    const Lxc::Placement p = r.Place(*ContainerName::Check(c.name));
    EXPECT_EQ(p.placed, c.dir) << c.name;
    EXPECT_EQ(p.found, c.usage != "container not found") << c.name;
  }
  EXPECT_TRUE(r.Place(*ContainerName::Check("stale")).ambiguous);
  EXPECT_EQ(r.Place(*ContainerName::Check("200")).prefix, "lxc/");
  // Each failure keeps its cause for the log.
  const auto cause = [&](const char* name) {
    const Lxc::Placement p = r.Place(*ContainerName::Check(name));
    return p.cause != nullptr ? p.cause->Message() : std::string("none");
  };
  EXPECT_EQ(cause("nowhere"), "lxc-ls gives no init process for it");
  EXPECT_EQ(cause("stopped"), "lxc-ls gives no init process for it");
  EXPECT_EQ(cause("exited"), "its init process 109 has exited");
  // A container that stopped is no fault of the ask: the log says so at debug.
  for (const char* name : {"stopped", "exited"}) {
    EXPECT_TRUE(r.Place(*ContainerName::Check(name)).cause->Is(utils::ErrorCode::kNotFound))
        << name;
  }
  EXPECT_EQ(cause("escape"), "init cgroup /../../etc does not stay below the root");
  EXPECT_EQ(cause("monitor"), "init cgroup /lxc.monitor.monitor is a monitor's cgroup");
  EXPECT_EQ(cause("gone"), "init cgroup /corvid-test/lxc.payload.gone: no directory " +
                               root_.string() + "/corvid-test/lxc.payload.gone");
  // One listing and one ask, however many containers needed it.
  EXPECT_EQ(testing_util::readFile(runs().string()), "--running\n-f -F NAME,PID --running\n");
}

TEST_F(Placed, FixedPlacesWithoutARetrySiblingAskNothing) {
  cgroup("plain", 1);
  cgroup("lxc.payload.payload", 2);
  cgroup("lxc/300", 3);
  // A retry sibling of another name, or names that only look like one,
  // leave the fixed place sure.
  cgroup("lxc.payload.other-1", 91);
  cgroup("lxc.payload.payload-", 92);
  cgroup("lxc.payload.payload-x1", 93);
  cgroup("payload-1", 94);
  listing("echo plain payload 300\n");
  Lxc r = reader();
  ASSERT_FALSE(r.ListOnce(utils::kNoDeadline));
  EXPECT_EQ(usage(r, "plain"), "1");
  EXPECT_EQ(usage(r, "payload"), "2");
  EXPECT_EQ(usage(r, "300"), "3");
  EXPECT_EQ(testing_util::readFile(runs().string()), "--running\n");
}

TEST_F(Placed, AFailedAskLeavesTheAmbiguousContainerNotFoundWithTheCause) {
  cgroup("lxc.payload.web", 0);
  cgroup("lxc.payload.web-1", 5);
  listing("case \"$*\" in *-f*) exit 3 ;; *) echo web ;; esac\n");
  Lxc r = reader();
  ASSERT_FALSE(r.ListOnce(utils::kNoDeadline));
  // Not the leftover's zero: no number is better than a wrong one.
  EXPECT_EQ(usage(r, "web"), "container not found");
  const Lxc::Placement p = r.Place(*ContainerName::Check("web"));
  ASSERT_NE(p.cause, nullptr);
  EXPECT_EQ(p.cause->Message(),
            "asking lxc-ls for its init: " + lxcLs_.string() + ": exit status 3");
}

TEST_F(Placed, ListsEachLxcPathAndAsksTheOneThatListedTheContainer) {
  cgroup("lxc.payload.web", 1);
  cgroup("lxc.payload.db", 2);
  cgroup("lxc.payload.shop_web", 0);
  cgroup("lxc.payload.shop_web-1", 3);
  init(300, "/lxc.payload.shop_web-1/init.scope");
  listing(
      "case \"$*\" in\n"
      "'-P /var/lib/lxc --running') echo db web ;;\n"
      "'-P /var/lib/incus/containers --running') echo db shop_web ;;\n"
      "'-P /var/lib/incus/containers -f -F NAME,PID --running') printf 'NAME PID\\nshop_web "
      "300\\n' ;;\n"
      "*) exit 1 ;;\n"
      "esac\n");
  Lxc r = reader();
  r.SetLxcPaths({"/var/lib/lxc", "/var/lib/incus/containers", "/broken"});
  const utils::Error err = r.ListOnce(utils::kNoDeadline);
  EXPECT_EQ(err.Message(), "lxcpath /broken: " + lxcLs_.string() + ": exit status 1");
  EXPECT_EQ(r.GetContainerNameAll(), (std::vector<std::string>{"db", "web", "shop_web"}));
  ASSERT_EQ(r.RepeatedNames().size(), 1u);
  EXPECT_EQ(r.RepeatedNames()[0].name, "db");
  EXPECT_EQ(r.RepeatedNames()[0].first, "/var/lib/lxc");
  EXPECT_EQ(r.RepeatedNames()[0].again, "/var/lib/incus/containers");
  EXPECT_EQ(usage(r, "web"), "1");
  EXPECT_EQ(usage(r, "db"), "2");
  EXPECT_EQ(usage(r, "shop_web"), "3");
  EXPECT_EQ(testing_util::readFile(runs().string()),
            "-P /var/lib/lxc --running\n-P /var/lib/incus/containers --running\n"
            "-P /broken --running\n-P /var/lib/incus/containers -f -F NAME,PID --running\n");

  // Every lxcpath failing keeps the names as they were: none.
  Lxc none = reader();
  none.SetLxcPaths({"/broken"});
  EXPECT_EQ(none.ListOnce(utils::kNoDeadline).Message(),
            "lxcpath /broken: " + lxcLs_.string() + ": exit status 1");
  EXPECT_TRUE(none.GetContainerNameAll().empty());
}

TEST_F(Placed, TheAskStopsAtTheScrapeDeadline) {
  cgroup("corvid-test/lxc.payload.web", 1);
  listing("case \"$*\" in *-f*) exec sleep 30 ;; *) echo web ;; esac\n");
  Lxc r = reader();
  const utils::Deadline deadline = utils::Clock::now() + std::chrono::milliseconds(1500);
  ASSERT_FALSE(r.ListOnce(deadline));
  EXPECT_EQ(usage(r, "web"), "container not found");
  const Lxc::Placement p = r.Place(*ContainerName::Check("web"));
  ASSERT_NE(p.cause, nullptr);
  EXPECT_EQ(p.cause->Message(), "asking lxc-ls for its init: " + lxcLs_.string() +
                                    ": no exit by the scrape deadline, killed");
}

TEST_F(Placed, AMonitorThatDoesNotAnswerLeavesTheContainerNotFoundWithoutLxcLs) {
  cgroup("corvid-test/lxc.payload.web", 1);
  const std::string lxcpath = (tmp_.path() / "lxcpath").string();
  testing_util::SilentMonitor monitor(lxcpath, "web");
  ASSERT_TRUE(monitor.Ok());
  listing("echo web\n");
  for (const char* want : {"its monitor did not answer the ask for its init in time",
                           "its monitor has not answered an earlier ask for its init"}) {
    Lxc r = reader();
    r.SetLxcPaths({lxcpath});
    ASSERT_FALSE(r.ListOnce(utils::Clock::now() + std::chrono::milliseconds(200)));
    EXPECT_EQ(usage(r, "web"), "container not found");
    const Lxc::Placement p = r.Place(*ContainerName::Check("web"));
    ASSERT_NE(p.cause, nullptr);
    EXPECT_EQ(p.cause->Message(), want);
    EXPECT_TRUE(p.cause->Is(utils::ErrorCode::kDeadlineExceeded));
  }
  // lxc-ls, which would wait on the same monitor, is not asked.
  EXPECT_EQ(testing_util::readFile(runs().string()),
            "-P " + lxcpath + " --running\n-P " + lxcpath + " --running\n");
}

TEST_F(Placed, DirectoryGivesTheDirectoryFoundByDescriptorOrByPath) {
  cgroup("plain", 1);
  cgroup("lxc.payload.payload", 2);
  cgroup("lxc.payload.stale", 0);
  cgroup("lxc.payload.stale-1", 3);
  init(101, "/lxc.payload.stale-1");
  cgroup("unlisted", 4);
  listing(
      "case \"$*\" in *-f*) printf 'NAME PID\\nstale 101\\n' ;;"
      " *) echo plain payload stale nowhere ;; esac\n");
  Lxc r = reader();
  ASSERT_FALSE(r.ListOnce(utils::kNoDeadline));
  // The same inode as the path below the root names, or -1 for no descriptor.
  const auto sameAs = [&](int fd, const std::string& below) {
    struct stat byFd, byPath;
    return ::fstat(fd, &byFd) == 0 && ::stat((root_ / below).c_str(), &byPath) == 0 &&
           byFd.st_ino == byPath.st_ino && byFd.st_dev == byPath.st_dev;
  };
  struct Case {
    std::string name;
    bool found, held;
    std::string below;
  } cases[] = {
      {"plain", true, true, "plain"},
      {"payload", true, true, "lxc.payload.payload"},
      {"stale", true, true, "lxc.payload.stale-1"},  // by its init's cgroup
      {"nowhere", false, false, "nowhere"},
      {"unlisted", true, false, "unlisted"},  // found anew, its directory closed
  };
  for (const Case& c : cases) {
    const CgroupDirectory dir = r.Directory(*ContainerName::Check(c.name));
    EXPECT_EQ(dir.found, c.found) << c.name;
    EXPECT_EQ(dir.Below(), c.below) << c.name;
    EXPECT_EQ(dir.fd >= 0, c.held) << c.name;
    if (c.held) {
      EXPECT_TRUE(sameAs(dir.fd, c.below)) << c.name;
    }
  }
  // Asking again finds nothing anew: the same descriptor, no second ask.
  EXPECT_EQ(r.Directory(*ContainerName::Check("plain")).fd,
            r.Directory(*ContainerName::Check("plain")).fd);
  EXPECT_EQ(testing_util::readFile(runs().string()), "--running\n-f -F NAME,PID --running\n");
}

TEST_F(Placed, SplitReadsFindsEveryDirectoryBeforeASecondThreadReads) {
  // kSplitReadsFrom containers, the last placed only by its init: splitting
  // asks for it before any read, and the two threads then read what one
  // reads, each with its own scratch.
  const std::size_t count = kSplitReadsFrom;
  std::string names;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    cgroup("lxc.payload.c" + std::to_string(i), static_cast<int>(i));
    names += " c" + std::to_string(i);
  }
  const std::string last = "c" + std::to_string(count - 1);
  cgroup("corvid-test/lxc.payload." + last, static_cast<int>(count - 1));
  init(500, "/corvid-test/lxc.payload." + last);
  listing("case \"$*\" in *-f*) printf 'NAME PID\\n" + last + " 500\\n' ;; *) echo" + names + " " +
          last + " ;; esac\n");

  struct Split {
    std::size_t containers, here;
  } splits[] = {
      {0, 0},     {1, 1}, {count - 1, count - 1}, {count, count / 2}, {count + 1, (count + 1) / 2},
      {1000, 500}};
  for (const Split& s : splits) EXPECT_EQ(ReadsHere(s.containers), s.here) << s.containers;

  Lxc r = reader();
  ASSERT_FALSE(r.ListOnce(utils::kNoDeadline));
  const std::span<const ContainerName> listed = r.GetCheckedNames().safe;
  ASSERT_EQ(listed.size(), count);
  // Fewer than kSplitReadsFrom: read here alone, nothing found ahead.
  EXPECT_EQ(r.SplitReads(count - 1), count - 1);
  EXPECT_EQ(testing_util::readFile(runs().string()), "--running\n");
  const std::size_t here = r.SplitReads(count);
  EXPECT_EQ(here, count / 2);
  EXPECT_EQ(testing_util::readFile(runs().string()), "--running\n-f -F NAME,PID --running\n");

  std::vector<double> usages(count, -1);
  const auto readPart = [&](std::size_t from, std::size_t to, Lxc::Scratch& scratch) {
    for (std::size_t i = from; i < to; ++i) {
      CPUStat cpu;
      if (!r.GetStat(listed[i], cpu, scratch)) usages[i] = cpu.Usage;
    }
  };
  Lxc::Scratch second;
  std::thread other([&] { readPart(here, count, second); });
  Lxc::Scratch first;
  readPart(0, here, first);
  other.join();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ("c" + std::to_string(static_cast<int>(usages[i])), listed[i].view()) << i;
  }
}

TEST(NewLxc, UsesTheProductRoot) {
  // The product's root: a name that is no directory there is not found.
  Lxc reader = NewLxc();
  EXPECT_TRUE(reader.GetContainerNameAll().empty());
  CPUStat cpu;
  EXPECT_EQ(reader.GetCPUStat("corvid-no-such-container", cpu).Message(), "container not found");
  std::string path;
  EXPECT_TRUE(LxcTestPeer::cpuPath(reader, "corvid-test-absent", path));
  Lxc fixed;
  EXPECT_EQ(LxcTestPeer::cpuPath(fixed, "corvid-test-absent", path).Message(),
            "stat /sys/fs/cgroup/corvid-test-absent/cpu.stat: no such file or directory");
}

}  // namespace
}  // namespace corvid::lxc
