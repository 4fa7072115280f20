#pragma once

// Which network namespace a process is in, told by the device and inode of
// its /proc/PID/ns/net (the namespace's nsfs inode).

#include <sys/types.h>

#include <string>

#include "internal/lxc/process_dir.h"
#include "pkg/utils/error.h"

namespace corvid::lxc {

struct NamespaceId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const NamespaceId&) const = default;
};

// The namespace that "ns/net" below the open directory `dir` (path
// `dirPath`: a /proc/PID, or /proc/self for corvid's own) leads to. Code
// kNotFound when the process has exited.
utils::Error ReadNetNamespace(int dir, const std::string& dirPath, NamespaceId& out);
// The same for the init or other process `process`.
utils::Error ReadNetNamespace(const ProcessDir& process, NamespaceId& out);

}  // namespace corvid::lxc
