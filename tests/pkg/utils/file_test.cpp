#include "pkg/utils/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvid::utils {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvid-file-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/f").c_str());
    std::remove((dir_ + "/locked").c_str());
    rmdir(dir_.c_str());
  }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = dir_ + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
    chmod(path.c_str(), mode);
    return path;
  }
  std::string dir_;
};

TEST_F(FileTest, FileExistsWhenStatSucceeds) {
  EXPECT_TRUE(FileExists(write("f", "x")));
  EXPECT_TRUE(FileExists(dir_));
  EXPECT_TRUE(FileExists(write("locked", "x", 0)));  // unreadable but present
  EXPECT_FALSE(FileExists(dir_ + "/missing"));
  EXPECT_FALSE(FileExists(dir_ + "/f/below-a-file"));
}

TEST_F(FileTest, ReadFileGivesContentsOrPathErrors) {
  std::string contents = "old";
  ASSERT_FALSE(ReadFile(write("f", "line 1\nline 2\n"), contents));
  EXPECT_EQ(contents, "line 1\nline 2\n");

  Error err = ReadFile(dir_ + "/missing", contents);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + dir_ + "/missing: no such file or directory");

  bool opened = true;
  err = ReadFile(dir_ + "/missing", contents, opened);
  ASSERT_TRUE(err);
  EXPECT_FALSE(opened);

  err = ReadFile(dir_, contents, opened);
  ASSERT_TRUE(err);
  EXPECT_TRUE(opened);
  EXPECT_EQ(err.Message(), "read " + dir_ + ": is a directory");
}

TEST(PathError, LowerCasesTheSystemText) {
  EXPECT_EQ(PathError("open", "/x", ENOENT).Message(), "open /x: no such file or directory");
  EXPECT_EQ(PathError("open", "/x", EACCES).Message(), "open /x: permission denied");
}

}  // namespace
}  // namespace corvid::utils
