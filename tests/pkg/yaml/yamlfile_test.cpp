// The reading both configuration files share: keys named twice, found with
// both their lines, and the bounded read of a regular file.

#include "pkg/yaml/yamlfile.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace corvid::yaml {
namespace {

namespace fs = std::filesystem;

// Checks the duplicate key search and the bounded file read, by exact message wherever the wording
// is the reader's own. Described runs FindDuplicateKeys on a text and flattens each finding to one
// string, so that a case can list its findings in order; RefuseDuplicateKeys is then checked to
// report just the first of them. The ConfigFileRead tests make real files, a FIFO and a socket in
// a temporary directory and look at three results of a read together: the error, the step reached
// and the text left behind. Those two outputs start with values the read must replace, so a result
// left untouched shows up as a failure.
std::vector<std::string> Described(const std::string& text) {
  std::vector<DuplicateKey> duplicates;
  const utils::Error err = FindDuplicateKeys(text, duplicates);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  std::vector<std::string> out;
  for (const DuplicateKey& d : duplicates) {
    // The section is added only when there is one, so a top-level repeat ends after the line
    // numbers while a nested one gains a suffix such as " in web".
    out.push_back(d.Describe() + (d.section.empty() ? "" : " in " + d.section));
  }
  return out;
}

TEST(FindDuplicateKeys, NamesBothLinesAndTheSection) {
  struct Case {
    const char* name;
    std::string yaml;
    std::vector<std::string> want;
  } cases[] = {
      {"none", "a: 1\nb:\n  a: 2\n  b: 3\nc: [a, a]\n", {}},
      {"top level",
       "web:\n  idle_timeout: 1s\nport: 1\nweb:\n  config_file: /x\n",
       {"line 4: key \"web\" appears twice (first on line 1)"}},
      {"inside a section",
       "web:\n  config_file: /a\n  idle_timeout: 1s\n  config_file: /b\n",
       {"line 4: key \"config_file\" appears twice (first on line 2) in web"}},
      {"deeper, the section is the top-level key",
       "tls_server_config:\n  x:\n    k: 1\n    k: 2\n",
       {"line 4: key \"k\" appears twice (first on line 3) in tls_server_config"}},
      {"quoted and plain are the same key",
       "port: 1\n\"port\": 2\n'port': 3\n",
       {"line 2: key \"port\" appears twice (first on line 1)",
        "line 3: key \"port\" appears twice (first on line 1)"}},
      {"flow mapping",
       "web: {config_file: /a, config_file: /b}\n",
       {"line 1: key \"config_file\" appears twice (first on line 1) in web"}},
      {"mappings in a list are apart", "l:\n  - a: 1\n  - a: 2\n", {}},
      {"twice in a mapping inside a list",
       "l:\n  - a: 1\n    a: 2\n",
       {"line 3: key \"a\" appears twice (first on line 2) in l"}},
      {"same key in different mappings", "a:\n  x: 1\nb:\n  x: 1\n", {}},
      {"a complex key between",
       "? [k]\n: 1\nk: 2\n? [k]\n: 3\nk: 4\n",
       {"line 6: key \"k\" appears twice (first on line 3)"}},
      {"a complex key's own keys lie in no section",
       "web: 1\n? {a: 1, a: 2}\n: x\n",
       {"line 2: key \"a\" appears twice (first on line 2)"}},
      {"null keys are not compared", "~: 1\n~: 2\n", {}},
      {"an alias value is one node",
       "a: &x {k: 1}\nb: *x\nb: 2\n",
       {"line 3: key \"b\" appears twice (first on line 2)"}},
      {"only the first document", "a: 1\n---\na: 1\na: 2\n", {}},
      {"different texts are different keys", "1: a\n01: b\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Described(c.yaml), c.want) << c.name;
  }
}

TEST(FindDuplicateKeys, ASyntaxErrorIsTheReadersError) {
  std::vector<DuplicateKey> duplicates;
  const utils::Error err = FindDuplicateKeys("a: 1\nb: [1\n", duplicates);
  ASSERT_TRUE(err);
  // rfind from position 0 tests for a prefix; the line number and the parser's own wording after
  // it are left open.
  EXPECT_EQ(err.Message().rfind("yaml: line ", 0), 0u) << err.Message();
  EXPECT_TRUE(duplicates.empty());
}

TEST(FindDuplicateKeys, ManyAliasesAreNotExpanded) {
  // Each level names the one before ten times: a walk of the loaded tree
  // would visit ten to the ninth nodes.
  std::string yaml = "a0: &a0 {k: v}\n";
  for (int i = 1; i < 10; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) yaml += std::string(j ? ", " : "") + "*a" + std::to_string(i - 1);
    yaml += "]\n";
  }
  yaml += "a0: again\n";
  EXPECT_EQ(Described(yaml),
            std::vector<std::string>{"line 11: key \"a0\" appears twice (first on line 1)"});
}

TEST(RefuseDuplicateKeys, GivesTheFirst) {
  EXPECT_FALSE(RefuseDuplicateKeys("a: 1\nb: 2\n"));
  EXPECT_EQ(RefuseDuplicateKeys("a: 1\nb: 2\nb: 3\na: 4\n").Message(),
            "line 3: key \"b\" appears twice (first on line 2)");
}

class ConfigFileRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this must be a writable array, and dir_ is
    // set only after the call.
    char tmpl[] = "/tmp/corvid-yamlfile-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the path is returned. Binary mode keeps the size exact.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(ConfigFileRead, ReadsRegularFilesUpToTheLimit) {
  // The limit itself is still allowed: a file of exactly kMaxFileSize bytes is read, while the
  // next test refuses one byte more.
  for (const std::size_t size : {std::size_t{0}, std::size_t{10}, kMaxFileSize}) {
    const std::string path = Write("ok.yaml", std::string(size, '#'));
    // With size 0 the old text must be gone too, which shows that the read replaces the text and
    // does not append to it.
    std::string text = "old";
    utils::ReadStep step = utils::ReadStep::kOpen;
    const utils::Error err = ReadFile(path, text, step);
    ASSERT_FALSE(err) << size << ": " << err.Message();
    EXPECT_EQ(text.size(), size);
    EXPECT_EQ(step, utils::ReadStep::kDone);
  }
  // Through a symbolic link too: the packaged file may be one.
  fs::create_symlink(dir_ / "ok.yaml", dir_ / "link.yaml");
  std::string text;
  utils::ReadStep step = utils::ReadStep::kOpen;
  EXPECT_FALSE(ReadFile((dir_ / "link.yaml").string(), text, step));
}

TEST_F(ConfigFileRead, RefusesWhatIsNoRegularFileOrTooLarge) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = (dir_ / "socket").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminating zero; the zeroed addr and the byte held back by - 1 provide it.
  socketPath.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // bind is what creates the socket's file in the directory; closing fd does not remove it,
  // TearDown does.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    std::string error;
    utils::ReadStep step;
  } cases[] = {
      // Read whole, the endless device used to end in bad_alloc.
      {"/dev/zero", "open /dev/zero: not a regular file (a character device)",
       utils::ReadStep::kNotRegular},
      // Opened blocking, a FIFO without a writer used to hold the start.
      {fifo, "open " + fifo + ": not a regular file (a FIFO)", utils::ReadStep::kNotRegular},
      {socketPath, "open " + socketPath + ": not a regular file (a socket)",
       utils::ReadStep::kNotRegular},
      {dir_.string(), "open " + dir_.string() + ": not a regular file (a directory)",
       utils::ReadStep::kNotRegular},
      {Write("big.yaml", std::string(2 * kMaxFileSize, '#')),
       "read " + (dir_ / "big.yaml").string() + ": larger than 1 MiB", utils::ReadStep::kTooLarge},
      {Write("just-over.yaml", std::string(kMaxFileSize + 1, '#')),
       "read " + (dir_ / "just-over.yaml").string() + ": larger than 1 MiB",
       utils::ReadStep::kTooLarge},
      {(dir_ / "missing").string(),
       "open " + (dir_ / "missing").string() + ": no such file or directory",
       utils::ReadStep::kOpen},
  };
  for (const Case& c : cases) {
    std::string text = "old";
    // Starts at kDone, the opposite of the test above, so a failed read has to set the step
    // itself.
    utils::ReadStep step = utils::ReadStep::kDone;
    const utils::Error err = ReadFile(c.path, text, step);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(step, c.step) << c.path;
    // A refused read leaves the text empty, neither the old content nor the part read before the
    // limit was passed.
    EXPECT_TRUE(text.empty()) << c.path;
  }
  ::close(fd);
}

TEST_F(ConfigFileRead, AFileThatGrowsPastTheLimitIsRefused) {
  // What the file's size says at the open does not bound the read: the
  // procfs file below claims 0 bytes and holds more than a small limit.
  std::string text;
  utils::ReadStep step = utils::ReadStep::kOpen;
  // Calls the reader in utils directly, because it takes the limit as an argument: 16 bytes are
  // soon exceeded by the process's own memory map.
  const utils::Error err = utils::ReadRegularFile("/proc/self/maps", 16, text, step);
  // The message spells this limit in bytes, where the one for kMaxFileSize above says 1 MiB.
  EXPECT_EQ(err.Message(), "read /proc/self/maps: larger than 16 bytes");
  EXPECT_EQ(step, utils::ReadStep::kTooLarge);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace corvid::yaml
