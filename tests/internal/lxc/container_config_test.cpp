/*
 * Checks how autostart is read from container configs, from the text up to a directory of
 * containers. The first tests give parseStartAuto literal texts, then compare ConfigStat values
 * built by hand, with no file involved. The later ones build an lxcpath in a temporary directory,
 * list it with ListDefinedContainers and pass the resulting DefinedContainers on to ReadStartAuto,
 * which reads a config by container name. Failures are told apart by error code and exact message,
 * and outputs are filled with wrong values beforehand to show that they are overwritten.
 */
#include "internal/lxc/container_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/internal/lxc/test_util.h"

namespace corvid::lxc {
namespace {

using testing_util::TempDir;
using testing_util::writeFile;

// The last assignment decides: 1 then 0 gives false, 0 then 1 gives true, and an empty value after
// a 1 puts it back to false. Values are read as numbers, so 01 and a quoted "1" count as 1.
TEST(ContainerConfigTest, StartAutoLines) {
  const std::pair<const char*, bool> cases[] = {
      {"lxc.start.auto = 1\n", true},
      {"lxc.start.auto=1\n", true},
      {"   lxc.start.auto   =   1   \n", true},
      {"\tlxc.start.auto\t=\t1\r\n", true},
      {"lxc.start.auto = \"1\"\n", true},
      {"lxc.start.auto = 01\n", true},
      {"lxc.start.auto = 1", true},
      {"lxc.start.auto = 0\n", false},
      {"lxc.start.auto = 1\nlxc.start.auto = 0\n", false},
      {"lxc.start.auto = 0\nlxc.start.auto = 1\n", true},
      {"lxc.start.auto = 1\nlxc.start.auto =\n", false},
      {"# lxc.start.auto = 1\n", false},
      {"   # lxc.start.auto = 1\n", false},
      {"lxc.start.auto = 1\n#lxc.start.auto = 0\n", true},
      {"\n\nlxc.uts.name = web\n\nlxc.start.auto = 1\nlxc.start.delay = 5\n", true},
      {"lxc.start.autox = 1\n", false},
      {"lxc.start.delay = 1\n", false},
      {"xlxc.start.auto = 1\n", false},
      {"lxc.include = /usr/share/lxc/config/common.conf\n", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    // Starts as the opposite of the expected value, so a parser that leaves its output untouched
    // fails.
    bool got = !want;
    ASSERT_FALSE(parseStartAuto(text, got));
    EXPECT_EQ(got, want);
  }
}

TEST(ContainerConfigTest, RefusesAValueLxcRefuses) {
  const std::pair<const char*, const char*> cases[] = {
      {"lxc.start.auto = 2\n", "line 1: invalid lxc.start.auto value \"2\""},
      {"# c\n\nlxc.start.auto = yes\n", "line 3: invalid lxc.start.auto value \"yes\""},
      {"lxc.start.auto = 1 # on\n", "line 1: invalid lxc.start.auto value \"1 # on\""},
      {"lxc.start.auto = -1\n", "line 1: invalid lxc.start.auto value \"-1\""},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    bool got = true;
    const utils::Error err = parseStartAuto(text, got);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), error);
    // The output started as true: a refused config must read as no autostart.
    EXPECT_FALSE(got);
  }
}

// What tells a config as it was from one that may have changed.
TEST(ContainerConfigTest, SameConfigStatAndSettled) {
  ConfigStat base;
  base.dev = 8;
  base.ino = 42;
  base.size = 19;
  base.mtim = {1000, 500};
  base.ctim = {1000, 600};
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. A row changes at most one
    // field of a copy of base, so a field left out of the comparison shows up under its own name.
    void (*change)(ConfigStat&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](ConfigStat&) {}, true},
      {"device", [](ConfigStat& c) { c.dev = 9; }, false},
      {"inode", [](ConfigStat& c) { c.ino = 43; }, false},
      {"size", [](ConfigStat& c) { c.size = 20; }, false},
      {"modification nanoseconds", [](ConfigStat& c) { c.mtim.tv_nsec = 501; }, false},
      {"modification seconds", [](ConfigStat& c) { c.mtim.tv_sec = 999; }, false},
      {"change nanoseconds", [](ConfigStat& c) { c.ctim.tv_nsec = 601; }, false},
      {"change seconds", [](ConfigStat& c) { c.ctim.tv_sec = 1001; }, false},
  };
  for (const Case& c : cases) {
    ConfigStat other = base;
    c.change(other);
    EXPECT_EQ(SameConfigStat(base, other), c.same) << c.name;
    // Asked both ways round because the answer must not depend on which stat is the older one.
    EXPECT_EQ(SameConfigStat(other, base), c.same) << c.name;
  }
  // Changed at 1000.000000600: settled from 1002.000000600 on.
  const std::pair<struct timespec, bool> moments[] = {
      {{1000, 600}, false}, {{1001, 999999999}, false}, {{1002, 599}, false}, {{1002, 600}, true},
      {{1002, 601}, true},  {{1003, 0}, true},          {{999, 0}, false},
  };
  // Two full seconds must have passed, nanoseconds included: 1001.999999999 is 1.999999399 s after
  // the change and 1002.000000599 is one nanosecond short, so comparing seconds alone would fail.
  // A moment before the change, such as 999, is not settled either.
  for (const auto& [moment, settled] : moments) {
    EXPECT_EQ(SettledBefore(base, moment), settled) << moment.tv_sec << "." << moment.tv_nsec;
  }
}

TEST(ContainerConfigTest, ListsTheDirectoriesWithAConfig) {
  TempDir tmp;
  const auto lxc = tmp.path() / "lxc";
  writeFile(lxc / "web" / "config", "lxc.start.auto = 1\n");
  writeFile(lxc / "db" / "config", "lxc.start.auto = 0\n");
  // Neither a leading dot nor an empty config keeps a directory off the list.
  writeFile(lxc / ".hidden" / "config", "");
  writeFile(lxc / "norootfs" / "rootfs" / "x", "");                   // no config: no container
  std::filesystem::create_directories(lxc / "dirconfig" / "config");  // not a regular file
  writeFile(lxc / "loose-file", "");
  writeFile(tmp.path() / "elsewhere" / "config", "lxc.start.auto = 1\n");
  // A link to a directory outside the lxcpath counts as a container under the link's name, while
  // the dangling link below is passed over without failing the listing.
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", lxc / "linked");
  std::filesystem::create_symlink(tmp.path() / "missing", lxc / "dangling");

  DefinedContainers defined;
  ASSERT_FALSE(ListDefinedContainers(lxc.string(), defined));
  // The names come sorted, not in the order of creation; the dot sorts before the letters.
  EXPECT_EQ(defined.names, (std::vector<std::string>{".hidden", "db", "linked", "web"}));
  // Each name with what the query of its config (links followed) gave.
  ASSERT_EQ(defined.configs.size(), defined.names.size());
  for (std::size_t i = 0; i < defined.names.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::stat((lxc / defined.names[i] / "config").c_str(), &st), 0);
    EXPECT_TRUE(SameConfigStat(defined.configs[i], ConfigStatOf(st))) << defined.names[i];
  }
  // Both configs are 19 bytes long, so the size cannot tell them apart; as separate files they
  // differ at least in their inode.
  EXPECT_FALSE(SameConfigStat(defined.configs[1], defined.configs[3]));  // db, web

  std::string buffer;
  const std::pair<const char*, bool> autostart[] = {
      {"web", true}, {"db", false}, {"linked", true}, {".hidden", false}};
  for (const auto& [name, want] : autostart) {
    bool got = !want;
    ASSERT_FALSE(ReadStartAuto(defined, name, buffer, got)) << name;
    EXPECT_EQ(got, want) << name;
  }
  bool got = true;
  utils::Error err = ReadStartAuto(defined, "gone", buffer, got);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound)) << err.Message();
  EXPECT_FALSE(got);
  // This path leads to the config written above, which exists and says 1, so the error must come
  // from checking the name and not from a failed open.
  err = ReadStartAuto(defined, "../elsewhere", buffer, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read " + lxc.string() + "/../elsewhere/config: not a container name");
  // Written after the listing, so "bad" is not among defined.names; the read still goes to the
  // file and reports what is wrong in it.
  writeFile(lxc / "bad" / "config", "lxc.start.auto = on\n");
  err = ReadStartAuto(defined, "bad", buffer, got);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            lxc.string() + "/bad/config: line 1: invalid lxc.start.auto value \"on\"");
}

TEST(ContainerConfigTest, AnLxcpathThatIsNotThereHoldsNoContainer) {
  TempDir tmp;
  DefinedContainers defined;
  // A name from an earlier listing must not survive a failed one.
  defined.names = {"stale"};
  const std::string missing = (tmp.path() / "nothing").string();
  const utils::Error err = ListDefinedContainers(missing, defined);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(utils::ErrorCode::kNotFound));
  EXPECT_EQ(err.Message(), "lxcpath " + missing + ": no such file or directory");
  EXPECT_TRUE(defined.names.empty());
}

TEST(ContainerConfigTest, AnLxcpathThatCannotBeReadIsAnError) {
  TempDir tmp;
  const auto file = tmp.path() / "file";
  writeFile(file, "");
  DefinedContainers defined;
  utils::Error err = ListDefinedContainers(file.string(), defined);
  ASSERT_TRUE(err);
  // A caller can tell a missing lxcpath from an unusable one by the code, so a plain file in its
  // place must not give kNotFound.
  EXPECT_FALSE(err.Is(utils::ErrorCode::kNotFound));
  EXPECT_EQ(err.Message(), "lxcpath " + file.string() + ": not a directory");

  // Search permission denied below the lxcpath: not for root, which passes
  // every permission check.
  if (::geteuid() == 0) return;
  const auto lxc = tmp.path() / "lxc";
  writeFile(lxc / "web" / "config", "");
  // Without search permission on web, its name can still be listed but web/config cannot be
  // queried. That fails the whole listing instead of silently dropping the container.
  ASSERT_EQ(::chmod((lxc / "web").c_str(), 0), 0);
  err = ListDefinedContainers(lxc.string(), defined);
  ::chmod((lxc / "web").c_str(), 0755);
  // The mode is put back before this assertion because a failed ASSERT returns at once, and an
  // ordinary user cannot empty a directory of mode 0.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stat " + lxc.string() + "/web/config: permission denied");
  EXPECT_TRUE(defined.names.empty());
}

}  // namespace
}  // namespace corvid::lxc
