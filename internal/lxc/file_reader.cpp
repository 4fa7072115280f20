/*
 * Builds the full path in the scratch, then reads relative to the directory's descriptor, else the
 * root's, else by the full path. The content view points into the scratch buffer and is empty
 * after a failure.
 */
#include "internal/lxc/file_reader.h"

#include <fcntl.h>

#include "internal/lxc/statfile.h"

namespace corvid::lxc {

utils::Error ReadContainerFile(CgroupRoot& root, const CgroupDirectory& dir, std::string_view file,
                               std::string_view& content, ReadScratch& scratch) {
  content = {};
  scratch.path.assign(root.Path());
  dir.AppendBelow(scratch.path).append("/").append(file);
  const char* below = scratch.path.c_str();
  int at = AT_FDCWD;
  if (dir.fd >= 0) {
    // Copied because a string_view need not end in the null byte that the path needs.
    scratch.name.assign(file);
    at = dir.fd;
    below = scratch.name.c_str();
  } else if (const int rootFd = root.Fd(); rootFd >= 0) {
    at = rootFd;
    below += root.Path().size();
  }
  std::size_t size = 0;
  const StatFilePath path{at, below, scratch.path, root.GeneratedDev()};
  if (auto err = ReadStatFile(path, scratch.buffer, size)) return err;
  content = std::string_view(scratch.buffer.data(), size);
  return {};
}

}  // namespace corvid::lxc
