#pragma once

// The size and free space of the file system at a container's root, asked of
// /proc/PID/root/ of its init.

#include <sys/statvfs.h>

#include <cstdint>
#include <string>

#include "pkg/utils/error.h"

namespace corvid::lxc {

// A file system's numbers: sizes in bytes, and what tells it from another.
struct FileSystemUsage {
  double SizeBytes = 0;   // f_blocks * f_frsize
  double AvailBytes = 0;  // f_bavail * f_frsize: free to unprivileged users
  double FreeBytes = 0;   // f_bfree * f_frsize
  std::uint64_t fsid = 0;
  std::uint64_t blocks = 0;
};

FileSystemUsage UsageOf(const struct statvfs& st);

// Whether `a` and `b` are one file system: the same f_fsid and f_blocks.
// A container root that is the file system of its lxcpath (LXC's "dir"
// backend) gives the host's numbers, not the container's.
bool SameFileSystem(const FileSystemUsage& a, const FileSystemUsage& b);

// statvfs of `pidPath` + "/root/" (ProcessDir::path): the file system at the
// process's root, in one system call. Code kNotFound when the process has
// exited. It may block as long as the file system's server does not answer
// (NFS, FUSE and the like): call it where that cannot hold up a scrape
// (PendingCalls), with a copy of the path.
utils::Error StatRoot(const std::string& pidPath, FileSystemUsage& out);

// What a statvfs made on a worker (PendingCalls<RootStat>) gives back.
struct RootStat {
  utils::Error err;
  FileSystemUsage usage;
};

// StatRoot as a call for PendingCalls: `pidPath` is copied into it.
RootStat StatRootCall(const std::string& pidPath);

// fstatvfs of the open `fd` (such as the lxcpath's directory), which may
// block as StatRoot may. `path` names the file system in the error.
utils::Error StatFileSystem(int fd, const std::string& path, FileSystemUsage& out);

}  // namespace corvid::lxc
