#pragma once

// The whole-file read of one statistics file, with the rules that keep a file
// that cannot be the kernel's from doing harm.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// The largest statistics file read; the kernel's are a few KiB.
inline constexpr std::size_t kMaxStatFileSize = std::size_t{1} << 20;

// A statistics file: `dir` and `name` say where the system finds it (an open
// directory and the path below it, or AT_FDCWD and the full path), `full` is
// the full path that error texts name. `generatedDev`, when not 0, is the
// device of a cgroup2 mount, whose files the kernel makes whole on each read.
// `made`, for a file the kernel makes at its open (procfs's and cgroupfs's
// own), says how it hands it out; `kernelDir` that `dir` is a directory of
// procfs or cgroup2 (checked with IsKernelDirectory), whose files are all
// regular ones. See ReadStatFile.
enum class MadeAtOpen {
  kNo,       // any file: the careful read
  kRecord,   // one record, all of it given to a read with room enough
             // (/proc/PID/status, /proc/PID/stat)
  kListing,  // records handed out about a page per read (/proc/PID/net/dev,
             // cgroup.procs)
};
struct StatFilePath {
  int dir;
  const char* name;
  const std::string& full;
  dev_t generatedDev = 0;
  MadeAtOpen made = MadeAtOpen::kNo;
  bool kernelDir = false;
};

// Whether the open directory `dir` is on procfs or cgroup2, whose files the
// kernel makes (fstatfs); false when that cannot be told.
bool IsKernelDirectory(int dir);

// Opens the file, reads it whole into the first `size` bytes of `buffer` and
// checks the open file; `buffer` only ever grows (its bytes beyond `size`
// are left over from earlier reads, so no read pays for zero-filling it
// again). The open cannot block, so a FIFO in the file's place cannot hang
// the read, and no read goes past kMaxStatFileSize + 1 bytes; anything but a
// regular file is refused ("not a regular file") whatever its read gave, and
// so is a file over kMaxStatFileSize ("file too large"). A file that is not
// there fails as its status query would ("stat <path>: no such file or
// directory"); other failures are the system's error of the open or the
// read. The code is kNotFound when the file is not there or the kernel
// refuses to show it (EOPNOTSUPP: pressure files with PSI turned off; ESRCH:
// a /proc file of a process that exited after the open), which
// callers tell apart from a broken file.
//
// What is read is one state of the file, never the start of one and the end
// of another. Usually one open, one read and one status query after it show
// that: the kernel's cgroup2 files (those of `generatedDev`) are made whole
// for each read, and a regular file read to its reported size and last
// changed seconds before the open had no writer during the read. Any other
// file is read again with a status query before the read and one after the
// end: a file replaced (renamed over) after the open is read as it was when
// opened, and one that changed between the two queries (a writer that
// truncated, rewrote or appended to it in place) is read again from a new
// open. One that changes under each of a few reads in a row gives "file
// changed while read". A writer's own steps are states too: a file
// truncated and then written, or written in pieces, may be read as it stood
// between them.
//
// A file made at its open is read in one open and one status query after
// the reads, with the same guards: a kRecord file until a read gives less
// than its room, a kListing one until a read gives 0 bytes (a short read is
// not its end: the kernel fills a read with whole records up to about a
// page). The kernel makes such a file at its open, so what one open reads
// is one making of it. In a `kernelDir` the status query is left out: the
// size limit still holds.
utils::Error ReadStatFile(const StatFilePath& file, std::string& buffer, std::size_t& size);

}  // namespace corvid::lxc
