#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/lxc/lxc.h"

namespace corvid::lxc {

// Reaches the reader's private steps from tests. A name that fails the check
// is not found, as in the statistics operations.
struct LxcTestPeer {
  static utils::Error list(Lxc& reader, std::vector<std::string>& names,
                           utils::Deadline deadline = utils::kNoDeadline) {
    bool got = false;
    std::unordered_map<std::string, std::size_t> listedBy;
    return reader.listing_.fetch(names, listedBy, deadline, got);
  }
  static bool exists(Lxc& reader, std::string_view name) {
    const auto checked = ContainerName::Check(name);
    if (!checked) return false;
    Finder::Entry entry;
    reader.finder_.find(*checked, entry, ContainerListing::kNotListed, reader.listing_);
    return entry.found;
  }
  // Reads cpu.stat of the plainly named directory, whether it was found or
  // not; `path` is the full path read.
  static utils::Error cpuPath(Lxc& reader, std::string_view name, std::string& path) {
    std::string_view content;
    utils::Error err = readPlain(reader, name, "cpu.stat", content);
    path = reader.scratch_.path;
    return err;
  }
  static utils::Error readIo(Lxc& reader, std::string_view name, std::string_view& content) {
    return readPlain(reader, name, "io.stat", content);
  }
  static utils::Error readPlain(Lxc& reader, std::string_view name, std::string_view file,
                                std::string_view& content) {
    const auto checked = ContainerName::Check(name);
    if (!checked) return ErrContainerNotFound;
    CgroupDirectory dir;
    dir.found = true;
    dir.name = checked->view();
    return ReadContainerFile(reader.finder_.Root(), dir, file, content, reader.scratch_);
  }
};

namespace testing_util {

inline const std::string kFixtures = std::string(CORVID_SOURCE_DIR) + "/tests/fixtures/cgroup";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string fixture(const std::string& kernel, const std::string& file) {
  return readFile(kFixtures + "/" + kernel + "/" + file);
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The record's fields in order, for whole-record comparisons.
template <typename Record>
auto values(const Record& r) {
  return std::bit_cast<std::array<double, sizeof(Record) / sizeof(double)>>(r);
}

template <typename Record>
bool allZero(const Record& r) {
  for (double v : values(r)) {
    if (v != 0) return false;
  }
  return true;
}

// A record with every field set to -1, to show that a failure clears it.
template <typename Record>
Record garbage() {
  std::array<double, sizeof(Record) / sizeof(double)> a;
  a.fill(-1);
  return std::bit_cast<Record>(a);
}

// A fresh directory below the system's temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvid-lxc-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace testing_util
}  // namespace corvid::lxc
