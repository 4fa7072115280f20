/*
 * Identifies a network namespace by the device and inode behind ns/net; both overloads end in one
 * stat helper.
 */
#include "internal/lxc/net_namespace.h"

#include <sys/stat.h>

#include <cerrno>

#include "pkg/utils/file.h"

namespace corvid::lxc {

namespace {

utils::Error readNetNamespace(int dir, const std::string& dirPath, const char* name,
                              NamespaceId& out) {
  out = NamespaceId{};
  struct stat st;
  // Flags of 0 make fstatat follow the link, giving the namespace's inode and not the link's own.
  if (::fstatat(dir, name, &st, 0) != 0) {
    // Saved at once, since building the message could change errno.
    const int err = errno;
    utils::Error e = utils::PathError("stat", dirPath + "/" + name, err);
    if (err == ENOENT || err == ESRCH)
      return utils::Error(utils::ErrorCode::kNotFound, e.Message());
    return e;
  }
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  return {};
}

}  // namespace

utils::Error ReadNetNamespace(int dir, const std::string& dirPath, NamespaceId& out) {
  return readNetNamespace(dir, dirPath, "ns/net", out);
}

utils::Error ReadNetNamespace(const ProcessDir& process, NamespaceId& out) {
  const ProcessFile file = FileOf(process, "ns/net");
  return readNetNamespace(file.dir, file.dirPath, file.name.c_str(), out);
}

}  // namespace corvid::lxc
