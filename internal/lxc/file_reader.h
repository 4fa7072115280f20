#pragma once

// Reads one file of a container's cgroup directory, where the finder found
// it, into a buffer that the reads of one thread reuse; and how many of a
// gathering's containers the calling thread reads when a second thread
// reads beside it.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/lxc/finder.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

// The texts, the read buffer and the place in the listing that one thread's
// reads reuse, so that a gathering over many containers does not allocate
// per file.
struct ReadScratch {
  // Position in the listed names of "nothing read yet": the next is the first.
  static constexpr std::size_t kNoneRead = static_cast<std::size_t>(-1);
  std::string path;    // the file's full path, for error texts
  std::string name;    // the file's name below its open directory
  std::string buffer;  // the file's bytes
  // The position in the listed names of the container read last.
  std::size_t lastRead = kNoneRead;
};

// Gives a view of the whole file `file` (a plain file name such as
// "memory.max") of the directory `dir` below `root`, valid until the next
// read into `scratch`: through the directory when it is kept open, else by
// its path below the root. The read and its failures are ReadStatFile's;
// error texts name the full path.
utils::Error ReadContainerFile(CgroupRoot& root, const CgroupDirectory& dir, std::string_view file,
                               std::string_view& content, ReadScratch& scratch);

// From this many listed containers on, a family's files are read on two
// threads: the reads are mostly the kernel's work, which the second core
// does beside the first.
inline constexpr std::size_t kSplitReadsFrom = 64;

// How many of `containers` listed names the calling thread reads itself:
// all of them below kSplitReadsFrom, else the first half; a second thread
// reads the rest with a scratch of its own.
constexpr std::size_t ReadsHere(std::size_t containers) {
  return containers < kSplitReadsFrom ? containers : containers / 2;
}

}  // namespace corvid::lxc
